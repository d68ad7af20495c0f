/*
 * Decides whether two values are equal and how they are ordered, across kinds where a common
 * reading exists. Equality has two layers: a yes-or-no test that bridges integers and floats,
 * dates and timestamps, and node references and nodes, and a three-valued test on top that walks
 * lists and maps and reports Unknown where a null leaves the answer open. Ordering is separate and
 * can also read a text as a date or timestamp, using the whole-text parsers at the end. Integers
 * and floats meet in one exact comparison that both equality and ordering use.
 */
#include "engine/datatypes/value_compare.h"

#include <cmath>

#include "engine/datatypes/prop_map.h"

namespace tovlex {

namespace {

// A double holds 2^63 exactly but not the largest Int64, 2^63 - 1, so range tests use this value
// as an excluded upper bound.
constexpr double kTwo63 = 9223372036854775808.0;

// Gives the result for swapped operands. Equal and Incomparable read the same from both sides and
// pass through.
CompareOutcome flip(CompareOutcome c) noexcept {
  switch (c) {
    case CompareOutcome::Less: return CompareOutcome::Greater;
    case CompareOutcome::Greater: return CompareOutcome::Less;
    default: return c;
  }
}

// Uses only <, so anything neither below nor above counts as Equal. NaN would fall into that case,
// which is why compare_numbers removes it first.
template <class T>
CompareOutcome order_of(const T& a, const T& b) noexcept {
  if (a < b) return CompareOutcome::Less;
  if (b < a) return CompareOutcome::Greater;
  return CompareOutcome::Equal;
}

// Recurses with value_contains_nan, so a NaN nested at any depth in the property values is found.
bool props_contain_nan(const PropMap& m) noexcept {
  for (const PropEntry& e : m) {
    if (value_contains_nan(e.value)) return true;
  }
  return false;
}

std::int64_t integer_of(const Value& v) noexcept {
  // The value must be an Int64 or a UniqueId: whatever is not an Int64 is read as an id.
  return v.is_int64() ? v.as_int64() : static_cast<std::int64_t>(v.as_unique_id());
}

CompareOutcome compare_numbers(const Value& a, const Value& b) noexcept {
  const bool af = a.is_float64();
  const bool bf = b.is_float64();
  if (af && bf) {
    const double x = a.as_float64();
    const double y = b.as_float64();
    if (std::isnan(x) || std::isnan(y)) return CompareOutcome::Incomparable;
    return order_of(x, y);
  }
  if (af) {
    // NaN has to be caught before the call, because compare_f64_with_i64 answers Greater for it,
    // not Incomparable.
    if (std::isnan(a.as_float64())) return CompareOutcome::Incomparable;
    return compare_f64_with_i64(a.as_float64(), integer_of(b));
  }
  if (bf) {
    if (std::isnan(b.as_float64())) return CompareOutcome::Incomparable;
    return flip(compare_f64_with_i64(b.as_float64(), integer_of(a)));
  }
  return order_of(integer_of(a), integer_of(b));
}

Timestamp instant_of(const Value& v) noexcept {
  // A plain date stands for its midnight, so 2024-05-01 and 2024-05-01T00:00:00 are the same
  // instant.
  if (v.is_date_time()) return Timestamp{v.as_date(), 0, 0};
  return v.as_timestamp();
}

bool is_temporal(const Value& v) noexcept { return v.is_date_time() || v.is_timestamp(); }

// A text against a date or timestamp: the text is read as the other side's kind.
CompareOutcome compare_text_with_temporal(std::string_view text, const Value& t) noexcept {
  if (t.is_date_time()) {
    // Against a date, a text with a time part does not parse and is Incomparable, even at
    // midnight. Against a timestamp, the branch below also accepts a text that holds only a date.
    const std::optional<Date> d = parse_date_text(text);
    if (!d) return CompareOutcome::Incomparable;
    return order_of(*d, t.as_date());
  }
  const std::optional<Timestamp> ts = parse_timestamp_text(text);
  if (!ts) return CompareOutcome::Incomparable;
  return order_of(*ts, t.as_timestamp());
}

// ---- whole-text date readers ----

class TextReader {
 public:
  explicit TextReader(std::string_view s) : s_(s) {}
  bool done() const noexcept { return pos_ == s_.size(); }
  // Moves on only when the character matches, so a failed attempt consumes nothing.
  bool literal(char c) noexcept {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Up to `max_digits` decimal digits (at least one).
  std::optional<std::int64_t> number(std::size_t max_digits) noexcept {
    std::int64_t n = 0;
    std::size_t count = 0;
    // Digits beyond the maximum stay unread and make the next separator fail: in "2024-001-01" the
    // month reads "00" and the following '-' meets "1". The callers' maximum of six digits also
    // keeps `n` far from overflow.
    while (pos_ < s_.size() && count < max_digits && s_[pos_] >= '0' && s_[pos_] <= '9') {
      n = n * 10 + (s_[pos_] - '0');
      ++pos_;
      ++count;
    }
    if (count == 0) return std::nullopt;
    return n;
  }
  // A year: an optional sign and up to six digits (the calendar spans years -262143..262142).
  std::optional<std::int64_t> year() noexcept {
    bool negative = false;
    if (literal('-')) {
      negative = true;
    } else {
      // The result is ignored because a plus sign is optional.
      literal('+');
    }
    std::optional<std::int64_t> y = number(6);
    if (!y) return std::nullopt;
    return negative ? -*y : *y;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

enum class DateForm { YearMonthDayDash, YearMonthDaySlash, DayMonthYearDash, MonthDayYearSlash };

// Reads one date form from the reader's position; the caller decides what may follow.
std::optional<Date> read_date(TextReader& r, DateForm form) noexcept {
  std::optional<std::int64_t> y, m, d;
  switch (form) {
    case DateForm::YearMonthDayDash:
    case DateForm::YearMonthDaySlash: {
      const char sep = form == DateForm::YearMonthDayDash ? '-' : '/';
      // Each part is read and stored inside the condition, and || stops at the first failure, so
      // the reader never runs past a mismatch. One-digit months and days are accepted, as in
      // "2024-5-1".
      if (!(y = r.year()) || !r.literal(sep) || !(m = r.number(2)) || !r.literal(sep) ||
          !(d = r.number(2))) {
        return std::nullopt;
      }
      break;
    }
    case DateForm::DayMonthYearDash:
      if (!(d = r.number(2)) || !r.literal('-') || !(m = r.number(2)) || !r.literal('-') ||
          !(y = r.year())) {
        return std::nullopt;
      }
      break;
    case DateForm::MonthDayYearSlash:
      if (!(m = r.number(2)) || !r.literal('/') || !(d = r.number(2)) || !r.literal('/') ||
          !(y = r.year())) {
        return std::nullopt;
      }
      break;
  }
  // The year is tested in 64 bits before it is narrowed. Month and day are at most 99 here and are
  // left to from_civil.
  if (*y < Date::kMinYear || *y > Date::kMaxYear) return std::nullopt;
  return Date::from_civil(static_cast<std::int32_t>(*y), static_cast<unsigned>(*m),
                          static_cast<unsigned>(*d));
}

}  // namespace

CompareOutcome compare_f64_with_i64(double x, std::int64_t n) noexcept {
  if (std::isnan(x)) return CompareOutcome::Greater;
  // The comparison is made between integers, since converting `n` to double can round it:
  // 9007199254740993 would become 9007199254740992.0 and look equal to it.
  const double f = std::floor(x);
  // These two tests also catch the infinities and keep the cast below defined. -2^63 itself fits
  // an Int64, hence the strict < on the lower side.
  if (f >= kTwo63) return CompareOutcome::Greater;
  if (f < -kTwo63) return CompareOutcome::Less;
  const auto fi = static_cast<std::int64_t>(f);
  if (n < fi) return CompareOutcome::Greater;
  if (n > fi) return CompareOutcome::Less;
  // The integer parts are equal here, so only a fraction can decide. For x = -2.5 and n = -3 the
  // floor is -3 and 0.5 remains, so x is Greater; against -2 the line above has already answered
  // Less.
  return x - f > 0 ? CompareOutcome::Greater : CompareOutcome::Equal;
}

CompareOutcome compare_f64_with_u32(double x, std::uint32_t n) noexcept {
  return compare_f64_with_i64(x, static_cast<std::int64_t>(n));
}

bool value_contains_nan(const Value& v) noexcept {
  switch (v.tag()) {
    case ValueTag::Float64: return std::isnan(v.as_float64());
    case ValueTag::Point: return std::isnan(v.as_point().lat) || std::isnan(v.as_point().lon);
    case ValueTag::List:
      for (const Value& item : v.as_list()) {
        if (value_contains_nan(item)) return true;
      }
      return false;
    case ValueTag::Map: return props_contain_nan(*v.as_map());
    case ValueTag::Node: return props_contain_nan(*v.as_node().properties);
    case ValueTag::Relationship: return props_contain_nan(*v.as_rel().properties);
    case ValueTag::Path:
      for (const NodeValue& n : v.as_path().nodes) {
        if (props_contain_nan(*n.properties)) return true;
      }
      for (const RelValue& r : v.as_path().rels) {
        if (props_contain_nan(*r.properties)) return true;
      }
      return false;
    default: return false;
  }
}

std::optional<std::string_view> list_text_inner(std::string_view s) noexcept {
  // The shortest accepted text is [""], with an empty inner part. The size test keeps the opening
  // and closing quotes from being the same character, as they would be in ["].
  if (s.size() >= 4 && s[0] == '[' && s[1] == '"' && s[s.size() - 2] == '"' &&
      s[s.size() - 1] == ']') {
    return s.substr(2, s.size() - 4);
  }
  return std::nullopt;
}

// One wrapper is removed from one side at a time, so ["a"] equals a in either order.
bool string_equals_listform(std::string_view a, std::string_view b) noexcept {
  if (a == b) return true;
  if (const auto inner = list_text_inner(a); inner && *inner == b) return true;
  if (const auto inner = list_text_inner(b); inner && *inner == a) return true;
  return false;
}

bool value_equals_coerced(const Value& a, const Value& b) noexcept {
  // A pair that == accepts is still refused when a NaN sits anywhere inside, so a list holding NaN
  // does not equal itself.
  if (a == b) return !value_contains_nan(a);
  const ValueTag ta = a.tag();
  const ValueTag tb = b.tag();
  const auto is_integer = [](ValueTag t) { return t == ValueTag::Int64 || t == ValueTag::UniqueId; };
  if (is_integer(ta) && is_integer(tb)) {
    // Same-variant pairs that differ were refused by the equality above.
    return ta != tb && integer_of(a) == integer_of(b);
  }
  if (is_integer(ta) && tb == ValueTag::Float64) {
    return compare_f64_with_i64(b.as_float64(), integer_of(a)) == CompareOutcome::Equal &&
           !std::isnan(b.as_float64());
  }
  if (ta == ValueTag::Float64 && is_integer(tb)) {
    return compare_f64_with_i64(a.as_float64(), integer_of(b)) == CompareOutcome::Equal &&
           !std::isnan(a.as_float64());
  }
  if (ta == ValueTag::String && tb == ValueTag::String) {
    return string_equals_listform(a.as_str(), b.as_str());
  }
  // Only mixed pairs need work here; two dates or two timestamps that differ have already failed
  // the equality at the top.
  if (is_temporal(a) && is_temporal(b) && ta != tb) {
    return instant_of(a) == instant_of(b);
  }
  // A reference and a full node are equal when their ids match; the node's properties play no
  // part.
  if (ta == ValueTag::NodeRef && tb == ValueTag::Node) return a.as_node_ref() == b.as_node().id;
  if (ta == ValueTag::Node && tb == ValueTag::NodeRef) return a.as_node().id == b.as_node_ref();
  // A text and a date are unequal here even where value_compare reads the text and finds Equal.
  return false;
}

Truth value_equals_ternary(const Value& a, const Value& b) noexcept {
  if (a.is_null() || b.is_null()) return Truth::Unknown;
  if (a.is_list() && b.is_list()) {
    const ValueList& x = a.as_list();
    const ValueList& y = b.as_list();
    if (x.size() != y.size()) return Truth::False;
    bool unknown = false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const Truth t = value_equals_ternary(x[i], y[i]);
      // False ends the walk at once, but Unknown must not, because a later element can still
      // settle it: [null, 1] against [null, 2] is False, while [null, 1] against [null, 1] is
      // Unknown.
      if (t == Truth::False) return Truth::False;
      if (t == Truth::Unknown) unknown = true;
    }
    return unknown ? Truth::Unknown : Truth::True;
  }
  if (a.is_map() && b.is_map()) {
    const PropMap& x = *a.as_map();
    const PropMap& y = *b.as_map();
    if (x.size() != y.size()) return Truth::False;
    bool unknown = false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Entries are paired by position, not looked up by name, so this relies on both maps holding
      // their names in the same order.
      if (x[i].name != y[i].name) return Truth::False;
      const Truth t = value_equals_ternary(x[i].value, y[i].value);
      if (t == Truth::False) return Truth::False;
      if (t == Truth::Unknown) unknown = true;
    }
    return unknown ? Truth::Unknown : Truth::True;
  }
  return truth_of(value_equals_coerced(a, b));
}

Truth value_equals_for_cypher(const Value& v, std::span<const Value> list) noexcept {
  // Tested before the null check: even a null is not in an empty list, so the answer is False, not
  // Unknown.
  if (list.empty()) return Truth::False;
  if (v.is_null()) return Truth::Unknown;
  bool unknown = false;
  for (const Value& item : list) {
    const Truth t = value_equals_ternary(v, item);
    // A match outweighs any null seen before it: 1 in [null, 1] is True, whereas 2 in [null, 1]
    // ends as Unknown.
    if (t == Truth::True) return Truth::True;
    if (t == Truth::Unknown) unknown = true;
  }
  return unknown ? Truth::Unknown : Truth::False;
}

CompareOutcome value_compare(const Value& a, const Value& b) noexcept {
  // Null sorts below every other value and equals itself here, unlike in value_equals_ternary,
  // where it gives Unknown.
  if (a.is_null()) return b.is_null() ? CompareOutcome::Equal : CompareOutcome::Less;
  if (b.is_null()) return CompareOutcome::Greater;
  if (a.is_number() && b.is_number()) return compare_numbers(a, b);
  if (a.is_string() && b.is_string()) return order_of(a.as_str(), b.as_str());
  if (a.is_boolean() && b.is_boolean()) return order_of(a.as_bool(), b.as_bool());
  if (is_temporal(a) && is_temporal(b)) return order_of(instant_of(a), instant_of(b));
  if (a.is_string() && is_temporal(b)) return compare_text_with_temporal(a.as_str(), b);
  if (is_temporal(a) && b.is_string()) return flip(compare_text_with_temporal(b.as_str(), a));
  return CompareOutcome::Incomparable;
}

std::optional<Date> parse_date_text(std::string_view text) noexcept {
  // The first form that consumes the whole text wins. "01-02-2024" starts as year 1, month 2, day
  // 20, but "24" is left over, so it goes on to the day-first form and becomes 1 February 2024.
  // "01-02-24" fits the first form completely and means year 1.
  for (DateForm form : {DateForm::YearMonthDayDash, DateForm::YearMonthDaySlash,
                        DateForm::DayMonthYearDash, DateForm::MonthDayYearSlash}) {
    TextReader r(text);
    const std::optional<Date> d = read_date(r, form);
    if (d && r.done()) return d;
  }
  return std::nullopt;
}

std::optional<Timestamp> parse_timestamp_text(std::string_view text) noexcept {
  {
    TextReader r(text);
    std::optional<std::int64_t> h, m, s;
    const std::optional<Date> d = read_date(r, DateForm::YearMonthDayDash);
    // The ranges are tested last, after h, m and s are known to be set. "2024-05-01T09:05:07"
    // gives 9 * 3600 + 5 * 60 + 7 = 32707 seconds of the day; a seconds part of 60 is refused.
    if (d && r.literal('T') && (h = r.number(2)) && r.literal(':') && (m = r.number(2)) &&
        r.literal(':') && (s = r.number(2)) && r.done() && *h < 24 && *m < 60 && *s < 60) {
      return Timestamp{*d, static_cast<std::uint32_t>(*h * 3600 + *m * 60 + *s), 0};
    }
  }
  // Only the dashed year-first form may carry a time, but a text holding just a date may use any
  // of the four forms and means midnight.
  if (const std::optional<Date> d = parse_date_text(text)) return Timestamp{*d, 0, 0};
  return std::nullopt;
}

}  // namespace tovlex
