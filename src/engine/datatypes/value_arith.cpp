/*
 * Computes + - * / % and text concatenation for pairs of tagged values, deciding by the two tags
 * which rule applies. Add, subtract and multiply first settle null operands and pairs of numbers,
 * then turn node ids into integers and try the date, timestamp and duration rules. The shift
 * helpers pass an empty optional upward when a result leaves the calendar, and this becomes Null
 * at the end, whereas overflow and size violations leave through one throwing helper. Every list
 * or string that grows here is measured against the collection limit before any element or byte is
 * added.
 */
#include "engine/datatypes/value_arith.h"

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "engine/datatypes/calendar_months.h"
#include "engine/datatypes/value_nesting.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecondI64 = 1'000'000'000;
// The largest day shift, in seconds, that a timestamp accepts.
constexpr std::int64_t kMaxShiftSeconds = 9'223'372'036'854'775;

// Being noreturn, this lets callers end a branch with it and give no value after it. Every error
// raised directly in this file goes through here, so all of them carry the same error kind.
[[noreturn]] void fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

bool is_int(const Value& v) { return v.tag() == ValueTag::Int64; }

// A node id (UniqueId) is an integer in arithmetic, whatever wrote it: a bulk load stores
// integer ids as UniqueIds, CREATE as Int64s, and both must compute alike. `slot` holds the
// Int64 when one is made.
const Value& integer_view(const Value& v, Value& slot) {
  // The result refers either to `v` or to `slot`, so both must outlive it. Callers therefore
  // declare their slots in the operator's own scope, beside the references.
  if (!v.is_unique_id()) return v;
  slot = Value::int64(static_cast<std::int64_t>(v.as_unique_id()));
  return slot;
}

// Two numbers (Int64, Float64, a UniqueId read as an Int64): whether both are integers, with
// their integer or float values. No other variant takes part, so the operators decide numbers
// here before they look at dates, durations and texts, as they would after.
struct NumberPair {
  bool integers = false;
  std::int64_t a = 0, b = 0;
  double x = 0, y = 0;
};
// `out` is filled only when the function returns true. With `integers` set, only a and b hold the
// operands; otherwise only x and y do, so a caller must test the flag before it picks a pair.
bool number_pair(const Value& left, const Value& right, NumberPair& out) noexcept {
  const ValueTag l = left.tag();
  const ValueTag r = right.tag();
  const auto number = [](ValueTag t) {
    return t == ValueTag::Int64 || t == ValueTag::UniqueId || t == ValueTag::Float64;
  };
  if (!number(l) || !number(r)) return false;
  const auto integer = [](const Value& v) {
    return v.tag() == ValueTag::Int64 ? v.as_int64() : static_cast<std::int64_t>(v.as_unique_id());
  };
  // A single Float64 makes the whole operation a float one: 1 + 2.0 skips this branch and gives
  // 3.0. The integer of such a pair is converted to double, which rounds values too large for a
  // double's 53-bit significand.
  if (l != ValueTag::Float64 && r != ValueTag::Float64) {
    out.integers = true;
    out.a = integer(left);
    out.b = integer(right);
    return true;
  }
  out.x = l == ValueTag::Float64 ? left.as_float64() : static_cast<double>(integer(left));
  out.y = r == ValueTag::Float64 ? right.as_float64() : static_cast<double>(integer(right));
  return true;
}

constexpr std::string_view kListConcatenation = "list concatenation";
constexpr std::string_view kStringConcatenation = "string concatenation";

// ---- dates ----

std::optional<Date> shift_date(Date d, std::int64_t days) {
  // The sum is tested in 64 bits first, because a day count taken from a query can be any Int64.
  // Only a sum that did not wrap reaches from_days.
  std::int64_t out;
  if (__builtin_add_overflow(static_cast<std::int64_t>(d.days), days, &out)) return std::nullopt;
  return Date::from_days(out);
}

// The date moved by a Duration's calendar part, `sign` (1 or -1) giving the direction: first by
// its months on the calendar (the day clamped to the month's length), then by its days.
std::optional<Date> calendar_shift(Date d, const Duration& by, std::int64_t sign) {
  // The order of the two steps shows in the result. 2023-01-30 plus 1 month and 1 day goes to
  // 2023-02-28 and then to 2023-03-01; taking the day first would give 2023-01-31 and then
  // 2023-02-28. The seconds of the Duration are not read, so they have no effect on a plain date.
  const std::optional<Date> moved = add_calendar_months(d, sign * by.months);
  if (!moved) return std::nullopt;
  return shift_date(*moved, sign * by.days);
}

// Seconds since 1970-01-01T00:00:00 of a timestamp, ignoring the fraction.
__int128 timestamp_seconds(const Timestamp& t) {
  // 128 bits leave room for a caller to add any 64-bit number of seconds to the result, or to
  // scale a difference to nanoseconds, without overflow.
  return static_cast<__int128>(t.date.days) * kSecondsPerDay + t.seconds;
}

// Inverse of timestamp_seconds, with the fraction passed through untouched.
std::optional<Timestamp> timestamp_from_seconds(__int128 total, std::uint32_t nanos) {
  __int128 days = total / kSecondsPerDay;
  __int128 secs = total % kSecondsPerDay;
  // C++ division truncates toward zero, so an instant before 1970 leaves a negative remainder. A
  // total of -1 gives days 0 and secs -1, which this turns into day -1 and second 86399, the last
  // second of 1969-12-31.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  // The range must be tested while the day number is still 128 bits wide; the cast to 32 bits
  // below would otherwise wrap a far-off date into a plausible one.
  if (days < Date::kMinDays || days > Date::kMaxDays) return std::nullopt;
  return Timestamp{Date{static_cast<std::int32_t>(days)}, static_cast<std::uint32_t>(secs), nanos};
}

// Both overloads are where an empty optional from the shift helpers turns into the Null a query
// sees, so leaving the calendar is never an error.
Value or_null(const std::optional<Date>& d) {
  return d ? Value::date_time(*d) : Value::null();
}
Value or_null(const std::optional<Timestamp>& t) {
  return t ? Value::timestamp(*t) : Value::null();
}

// The timestamp `days` whole days later; the time of day is kept as it is.
std::optional<Timestamp> timestamp_plus_days(const Timestamp& t, std::int64_t days) {
  // The seconds are computed only to bound the shift and are then dropped; the date itself moves
  // by `days`. The bound admits shifts of up to 106,751,991,167 days either way, and shift_date
  // then applies the limits of the calendar.
  std::int64_t secs;
  if (__builtin_mul_overflow(days, kSecondsPerDay, &secs)) return std::nullopt;
  if (secs > kMaxShiftSeconds || secs < -kMaxShiftSeconds) return std::nullopt;
  auto d = shift_date(t.date, days);
  if (!d) return std::nullopt;
  return Timestamp{*d, t.seconds, t.nanos};
}

// The timestamp shifted by whole days, then by seconds. A leap second (nanos of one second or
// more) that moves by a non-zero number of seconds becomes the ordinary next second first, so
// the marker never lands on a second other than the one before midnight.
std::optional<Timestamp> timestamp_shift(const Timestamp& t, std::int64_t days,
                                         std::int64_t seconds) {
  auto shifted = timestamp_plus_days(t, days);
  if (!shifted) return std::nullopt;
  // Whole-day moves stop here, which keeps a leap second's marker as it is. Without this return,
  // adding 0 seconds would rewrite 23:59:60 as midnight of the next day.
  if (seconds == 0) return shifted;
  __int128 total = timestamp_seconds(*shifted) + seconds;
  std::uint32_t nanos = shifted->nanos;
  // For 23:59:59 with 1,500,000,000 nanos, a shift of -1 second gives nanos 500,000,000 and a
  // total of -1 + 1 = 0 seconds moved, so the result is 23:59:59.5, one second before 23:59:60.5.
  if (nanos >= kNanosPerSecondI64) {
    nanos -= static_cast<std::uint32_t>(kNanosPerSecondI64);
    total += 1;
  }
  return timestamp_from_seconds(total, nanos);
}

// The timestamp moved by a Duration, `sign` giving the direction: its date by the calendar part,
// the time of day kept, then by the seconds.
std::optional<Timestamp> timestamp_duration_shift(const Timestamp& t, const Duration& by,
                                                  std::int64_t sign) {
  // The months are applied to the date alone, and the time of day joins it again for the day and
  // second steps. The caller must refuse a `seconds` of the smallest Int64 when `sign` is -1,
  // since its negation does not fit; value_sub does so.
  const std::optional<Date> months = add_calendar_months(t.date, sign * by.months);
  if (!months) return std::nullopt;
  return timestamp_shift(Timestamp{*months, t.seconds, t.nanos}, sign * by.days,
                         sign * by.seconds);
}

// ---- durations ----

enum class DurationOp { Add, Sub, Mul };

const char* op_word(DurationOp op) {
  switch (op) {
    case DurationOp::Add: return "addition";
    case DurationOp::Sub: return "subtraction";
    case DurationOp::Mul: return "multiplication";
  }
  // None of the three enumerators gets here; the line gives the function a result on the path
  // after the switch.
  return "";
}

[[noreturn]] void duration_overflow(const char* component, DurationOp op) {
  fail(fmt::format("Duration {} component overflow during {}", component, op_word(op)));
}

// Handles Add and Sub only: any operation other than Add is computed as a subtraction, and scaling
// has its own function. Components are combined separately with no carry, so 11 months plus 2
// months stay 13 months and 40 days stay 40 days.
Value duration_combine(const Duration& a, const Duration& b, DurationOp op) {
  Duration r;
  bool bad;
  // The overflow builtins compute the exact result and test it against the type of the field that
  // receives it. Months are tested first, then days, then seconds, so when several overflow the
  // error names the first in that order.
  bad = op == DurationOp::Add ? __builtin_add_overflow(a.months, b.months, &r.months)
                              : __builtin_sub_overflow(a.months, b.months, &r.months);
  if (bad) duration_overflow("month", op);
  bad = op == DurationOp::Add ? __builtin_add_overflow(a.days, b.days, &r.days)
                              : __builtin_sub_overflow(a.days, b.days, &r.days);
  if (bad) duration_overflow("day", op);
  bad = op == DurationOp::Add ? __builtin_add_overflow(a.seconds, b.seconds, &r.seconds)
                              : __builtin_sub_overflow(a.seconds, b.seconds, &r.seconds);
  if (bad) duration_overflow("second", op);
  return Value::duration(r);
}

// Each component is multiplied by itself: 1 month and 10 days times 3 is 3 months and 30 days, not
// 4 months. A negative `n` reverses the direction, and 0 gives an empty Duration.
Value duration_scale(const Duration& d, std::int64_t n) {
  Duration r;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(d.months), n, &r.months))
    duration_overflow("month", DurationOp::Mul);
  if (__builtin_mul_overflow(static_cast<std::int64_t>(d.days), n, &r.days))
    duration_overflow("day", DurationOp::Mul);
  if (__builtin_mul_overflow(d.seconds, n, &r.seconds))
    duration_overflow("second", DurationOp::Mul);
  return Value::duration(r);
}

// ---- numbers ----

// Both operands are numbers (Int64, Float64; a UniqueId is read as an Int64 before): their
// float values.
bool float_pair(const Value& a, const Value& b, double& x, double& y) {
  auto fa = a.number_as_f64();
  auto fb = b.number_as_f64();
  // x and y are written only when both sides convert, so callers may read them only after a true
  // result.
  if (!fa || !fb) return false;
  x = *fa;
  y = *fb;
  return true;
}

// ---- lists ----

Value list_concat(const Value& left, const Value& right) {
  ValueList out;
  // A null pointer marks the side that is not a list, and the steps below use it to choose between
  // copying elements and adding one value.
  const ValueList* l = left.is_list() ? &left.as_list() : nullptr;
  const ValueList* r = right.is_list() ? &right.as_list() : nullptr;
  // The side that is not a list becomes an element of the result, one level below it.
  if (!l) check_nestable(left);
  if (!r) check_nestable(right);
  // A side that is no list counts as one item: [1, 2] + 3 gives 2 + 1 = 3. The limit is tested
  // before reserve, so a refused result allocates nothing.
  const std::uint64_t items = (l ? l->size() : 1) + (r ? r->size() : 1);
  check_built_list_size(items, kListConcatenation);
  out.reserve(items);
  if (l) {
    for (const Value& v : *l) out.push_back(v);
  } else {
    out.push_back(left);
  }
  if (r) {
    for (const Value& v : *r) out.push_back(v);
  } else {
    out.push_back(right);
  }
  return Value::list(std::move(out));
}

Value string_join(std::string_view a, std::string_view b) {
  // The size is summed in 64 bits and tested before the single allocation that both appends then
  // fill.
  check_built_string_size(static_cast<std::uint64_t>(a.size()) + b.size(), kStringConcatenation);
  // Both views must stay valid until the appends are done. Callers may pass the text of a
  // temporary, because it lives until the end of the call expression.
  CompactString s;
  s.reserve(a.size() + b.size());
  s.append(a);
  s.append(b);
  return Value::string(std::move(s));
}

}  // namespace

std::string integer_overflow_message(std::string_view operation, std::int64_t left,
                                     std::string_view symbol, std::int64_t right) {
  return fmt::format("Integer overflow in {}: {} {} {} is outside the 64-bit integer range",
                     operation, left, symbol, right);
}

Value value_add(const Value& left_in, const Value& right_in) {
  // A list keeps the values it is given as they are.
  if (left_in.is_list() || right_in.is_list()) return list_concat(left_in, right_in);
  // This test comes after the list rule on purpose: a null beside a list is handed to list_concat
  // as an element, while a null beside anything else makes the whole sum Null.
  if (left_in.is_null() || right_in.is_null()) return Value::null();
  if (NumberPair n; number_pair(left_in, right_in, n)) {
    if (!n.integers) return Value::float64(n.x + n.y);
    std::int64_t out;
    if (__builtin_add_overflow(n.a, n.b, &out)) fail(integer_overflow_message("addition", n.a, "+", n.b));
    return Value::int64(out);
  }
  // What remains here includes a node id beside a date, a duration or a text. Reading it as an
  // Int64 lets the rules below test for one integer kind only.
  Value left_slot, right_slot;
  const Value& left = integer_view(left_in, left_slot);
  const Value& right = integer_view(right_in, right_slot);

  if (is_int(left) && is_int(right)) {
    std::int64_t out;
    if (__builtin_add_overflow(left.as_int64(), right.as_int64(), &out))
      fail(integer_overflow_message("addition", left.as_int64(), "+", right.as_int64()));
    return Value::int64(out);
  }

  // Dates and timestamps with a day count or a Duration, in either order.
  const Value* temporal = nullptr;
  const Value* other = nullptr;
  if (left.is_date_time() || left.is_timestamp()) {
    temporal = &left;
    other = &right;
  } else if (right.is_date_time() || right.is_timestamp()) {
    temporal = &right;
    other = &left;
  }
  // Two dates, or a date and a timestamp, fail this test because `other` is neither a count nor a
  // Duration. A date beside a text fails it too and is joined as text further down.
  if (temporal != nullptr && (is_int(*other) || other->is_duration())) {
    // An integer means whole days for both kinds. Only a Duration can change the time of day of a
    // timestamp.
    if (temporal->is_date_time()) {
      if (is_int(*other)) return or_null(shift_date(temporal->as_date(), other->as_int64()));
      return or_null(calendar_shift(temporal->as_date(), other->as_duration(), 1));
    }
    if (is_int(*other))
      return or_null(timestamp_plus_days(temporal->as_timestamp(), other->as_int64()));
    return or_null(timestamp_duration_shift(temporal->as_timestamp(), other->as_duration(), 1));
  }

  if (left.is_duration() && right.is_duration())
    return duration_combine(left.as_duration(), right.as_duration(), DurationOp::Add);

  // One text operand is enough to turn + into joining, with the other side written as its
  // query-string text. Operand order is kept, so 1 + 'a' and 'a' + 1 differ.
  if (left.is_string() || right.is_string()) {
    if (left.is_null() || right.is_null()) return Value::null();
    if (left.is_string() && right.is_string()) return string_join(left.as_str(), right.as_str());
    if (left.is_string()) return string_join(left.as_str(), right.to_cypher_string());
    return string_join(left.to_cypher_string(), right.as_str());
  }

  double x, y;
  if (float_pair(left, right, x, y)) return Value::float64(x + y);
  return Value::null();
}

Value value_sub(const Value& left_in, const Value& right_in) {
  if (left_in.is_null() || right_in.is_null()) return Value::null();
  if (NumberPair n; number_pair(left_in, right_in, n)) {
    if (!n.integers) return Value::float64(n.x - n.y);
    std::int64_t out;
    if (__builtin_sub_overflow(n.a, n.b, &out)) fail(integer_overflow_message("subtraction", n.a, "-", n.b));
    return Value::int64(out);
  }
  Value left_slot, right_slot;
  const Value& left = integer_view(left_in, left_slot);
  const Value& right = integer_view(right_in, right_slot);
  if (left.is_date_time()) {
    if (is_int(right)) {
      // The smallest Int64 has no positive counterpart, so negating it in the next line would be
      // undefined. A shift of that many days leaves the calendar anyway, hence the same Null as
      // for other shifts that go too far.
      if (right.as_int64() == std::numeric_limits<std::int64_t>::min()) return Value::null();
      return or_null(shift_date(left.as_date(), -right.as_int64()));
    }
    if (right.is_date_time()) {
      // Widened before subtracting, so the range test sees the true difference. The result holds
      // days alone: 2024-03-01 minus 2024-02-01 is 29 days, not 1 month.
      std::int64_t diff = static_cast<std::int64_t>(left.as_date().days) - right.as_date().days;
      if (diff < std::numeric_limits<std::int32_t>::min() ||
          diff > std::numeric_limits<std::int32_t>::max())
        fail("Date difference exceeds the supported Duration day range");
      return Value::duration(0, static_cast<std::int32_t>(diff), 0);
    }
    if (right.is_duration())
      return or_null(calendar_shift(left.as_date(), right.as_duration(), -1));
    // A date minus a timestamp ends here as Null, and so does a timestamp minus a date in its own
    // branch below; neither is promoted to the other's kind for subtraction.
    return Value::null();
  }

  if (left.is_duration() && right.is_duration())
    return duration_combine(left.as_duration(), right.as_duration(), DurationOp::Sub);

  if (left.is_timestamp()) {
    const Timestamp& t = left.as_timestamp();
    if (is_int(right)) {
      if (right.as_int64() == std::numeric_limits<std::int64_t>::min()) return Value::null();
      return or_null(timestamp_plus_days(t, -right.as_int64()));
    }
    if (right.is_duration()) {
      const Duration& d = right.as_duration();
      // timestamp_duration_shift multiplies the seconds by -1, which would overflow for this one
      // value.
      if (d.seconds == std::numeric_limits<std::int64_t>::min()) return Value::null();
      return or_null(timestamp_duration_shift(t, d, -1));
    }
    if (right.is_timestamp()) {
      const Timestamp& u = right.as_timestamp();
      // The fractions must join the difference before the division. For 10:00:00.2 minus
      // 09:59:59.5 the whole seconds differ by 1, but 1,000,000,000 - 300,000,000 = 700,000,000
      // nanos, which gives 0 seconds; dividing first would report 1.
      __int128 diff = (timestamp_seconds(t) - timestamp_seconds(u)) * kNanosPerSecondI64 +
                      (static_cast<__int128>(t.nanos) - u.nanos);
      // Truncated toward zero, as C++ division is. Fits: both dates lie within ±2^31 days.
      return Value::duration(0, 0, static_cast<std::int64_t>(diff / kNanosPerSecondI64));
    }
    return Value::null();
  }

  if (is_int(left) && is_int(right)) {
    std::int64_t out;
    if (__builtin_sub_overflow(left.as_int64(), right.as_int64(), &out))
      fail(integer_overflow_message("subtraction", left.as_int64(), "-", right.as_int64()));
    return Value::int64(out);
  }

  double x, y;
  if (float_pair(left, right, x, y)) return Value::float64(x - y);
  return Value::null();
}

Value value_mul(const Value& left_in, const Value& right_in) {
  if (left_in.is_null() || right_in.is_null()) return Value::null();
  if (NumberPair n; number_pair(left_in, right_in, n)) {
    if (!n.integers) return Value::float64(n.x * n.y);
    std::int64_t out;
    if (__builtin_mul_overflow(n.a, n.b, &out)) fail(integer_overflow_message("multiplication", n.a, "*", n.b));
    return Value::int64(out);
  }
  Value left_slot, right_slot;
  const Value& left = integer_view(left_in, left_slot);
  const Value& right = integer_view(right_in, right_slot);
  // Scaling works with the integer on either side. A Float64 factor takes neither branch, so a
  // Duration is multiplied by whole numbers only.
  if (is_int(left) && right.is_duration())
    return duration_scale(right.as_duration(), left.as_int64());
  if (left.is_duration() && is_int(right))
    return duration_scale(left.as_duration(), right.as_int64());

  if (is_int(left) && is_int(right)) {
    std::int64_t out;
    if (__builtin_mul_overflow(left.as_int64(), right.as_int64(), &out))
      fail(integer_overflow_message("multiplication", left.as_int64(), "*", right.as_int64()));
    return Value::int64(out);
  }

  double x, y;
  if (float_pair(left, right, x, y)) return Value::float64(x * y);
  return Value::null();
}

Value value_div(const Value& left_in, const Value& right_in) {
  Value left_slot, right_slot;
  const Value& left = integer_view(left_in, left_slot);
  const Value& right = integer_view(right_in, right_slot);
  if (is_int(left) && is_int(right)) {
    std::int64_t a = left.as_int64(), b = right.as_int64();
    // An integer zero divisor is an error, whereas a zero divisor in a float division gives Null
    // below. So 1 / 0 throws and 1 / 0.0 does not.
    if (b == 0) fail("Integer division by zero");
    // This quotient would be 2^63, one more than an Int64 holds, and the division would be
    // undefined in C++.
    if (a == std::numeric_limits<std::int64_t>::min() && b == -1)
      fail(integer_overflow_message("division", a, "/", b));
    // Truncates toward zero: 7 / 2 is 3 and -7 / 2 is -3.
    return Value::int64(a / b);
  }
  double x, y;
  if (float_pair(left, right, x, y)) {
    // The comparison also holds for -0.0, so a float division by zero of either sign gives Null,
    // not an infinity or NaN.
    if (y == 0.0) return Value::null();
    return Value::float64(x / y);
  }
  return Value::null();
}

Value value_mod(const Value& left_in, const Value& right_in) {
  Value left_slot, right_slot;
  const Value& left = integer_view(left_in, left_slot);
  const Value& right = integer_view(right_in, right_slot);
  if (is_int(left) && is_int(right)) {
    std::int64_t a = left.as_int64(), b = right.as_int64();
    if (b == 0) fail("Integer modulo by zero");
    // The mathematical remainder is 0, but C++ leaves % undefined when the matching quotient does
    // not fit, so the pair is reported as an overflow just as in value_div.
    if (a == std::numeric_limits<std::int64_t>::min() && b == -1)
      fail(integer_overflow_message("modulo", a, "%", b));
    // The remainder takes the sign of the left operand: -7 % 3 is -1. std::fmod below follows the
    // same rule, so -7.5 % 2.0 is -1.5.
    return Value::int64(a % b);
  }
  double x, y;
  if (float_pair(left, right, x, y)) {
    if (y == 0.0) return Value::null();
    return Value::float64(std::fmod(x, y));
  }
  return Value::null();
}

void check_built_string_size(std::uint64_t bytes, std::string_view what) {
  // The limit itself is allowed: 268,435,456 bytes pass and one more throws.
  if (bytes <= kCollectionSafetyBytes) return;
  fail(fmt::format(
      "{} would build a string of {} bytes, exceeding the 256 MiB collection safety limit", what,
      bytes));
}

void check_built_list_size(std::uint64_t items, std::string_view what) {
  if (items <= kCollectionSafetyItems) return;
  fail(fmt::format(
      "{} would materialize {} items ({} bytes), exceeding the 256 MiB collection safety limit",
      what, items, items * kCollectionItemBytes));
}

void check_built_text_list_size(std::uint64_t items, std::uint64_t text_bytes,
                                std::string_view what) {
  // Testing the count first also bounds the product below: at most 8,388,608 items pass, so items
  // * 32 cannot overflow.
  check_built_list_size(items, what);
  // Items and text share one budget. 4,194,304 items use 134,217,728 bytes, which leaves the same
  // amount for their text.
  if (items * kCollectionItemBytes + text_bytes <= kCollectionSafetyBytes) return;
  fail(fmt::format(
      "{} would materialize {} items holding {} bytes of text, exceeding the 256 MiB collection "
      "safety limit",
      what, items, text_bytes));
}

Value value_add_owned(Value left, Value right) {
  if (left.is_list()) {
    ValueList& out = left.as_list_mut();
    if (right.is_list()) {
      ValueList& more = right.as_list_mut();
      // Both size checks in the list branch run before the first push_back, so a refused addition
      // never leaves a partly extended list.
      check_built_list_size(static_cast<std::uint64_t>(out.size()) + more.size(),
                            kListConcatenation);
      // One element at a time: push_back doubles the buffer when it is full, where reserving
      // the exact sum would reallocate on every step of a loop.
      if (more.shares_buffer()) {
        for (const Value& v : std::as_const(more)) out.push_back(v);
      } else {
        for (Value& v : more) out.push_back(std::move(v));
      }
    } else {
      check_nestable(right);
      check_built_list_size(static_cast<std::uint64_t>(out.size()) + 1, kListConcatenation);
      out.push_back(std::move(right));
    }
    return left;
  }
  if (left.is_string() && right.is_string()) {
    // The view points into `right`, which this function owns until it returns, so it stays valid
    // through the append to `left`.
    const std::string_view more = right.as_str();
    check_built_string_size(static_cast<std::uint64_t>(left.as_str().size()) + more.size(),
                            kStringConcatenation);
    left.as_compact_string_mut().append(more);
    return left;
  }
  // Pairs such as a text and a number, or a single value before a list, build a new value here by
  // copying.
  return value_add(left, right);
}

Value value_concat(const Value& left, const Value& right) {
  // Unlike value_add, a null beside a list gives Null here, and two numbers are joined as texts,
  // not summed.
  if (left.is_null() || right.is_null()) return Value::null();
  return string_join(left.to_cypher_string(), right.to_cypher_string());
}

}  // namespace tovlex
