// Temporal functions: date, datetime, localdatetime, time/localtime, date_diff, duration,
// duration.between, add_days, add_months, add_years and date_truncate.
//
// Dates are DateTime values (day numbers), date-times Timestamp values without a time zone,
// durations three independent components. Called without an argument, datetime(),
// localdatetime(), time() and localtime() all read the engine's one UTC clock: it is what the
// UTC values datetime('...+02:00') give and what auto-timestamped writes stamp, so "now" compares
// with both, and never jumps when the machine's zone changes its offset.
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "engine/datatypes/date_parse.h"
#include "engine/languages/cypher/executor/scalar_functions/dispatch.h"
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"
#include "engine/languages/cypher/executor/scalar_functions/temporal_support.h"
#include "engine/languages/cypher/executor/scalar_functions/unicode_text.h"
#include "engine/formats/records/debug_text.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// The month and day components of a duration are 32 bits wide. Counts are worked out in 64 bits
// and compared with these limits before they are narrowed.
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();

// Shared by local_datetime_fn and time_fn, so localdatetime(), time() and localtime() fail with
// the same words.
constexpr std::string_view kLocalCountMessage = "local temporal functions take 0 or 1 string argument";
constexpr std::string_view kLocalTypeMessage = "local temporal argument must be a string";

// One enumerator stands for one behaviour, not one name: time and localtime share Time, date_diff
// and datediff share DateDiff. An enumerator added here also needs a name in lookup_temporal_fn
// and a case in call_temporal_function.
enum class TemporalFn {
  Date, DateTime, LocalDateTime, Time, DateDiff, Duration, DurationBetween, AddDays, AddMonths,
  AddYears, DateTruncate,
};

// Switching on the length first leaves at most four comparisons for a name. Names match exactly,
// in lower case. A new name must go under the case of its own length or it is never found;
// "duration.between", for instance, has 16 characters.
std::optional<TemporalFn> lookup_temporal_fn(std::string_view n) noexcept {
  switch (n.size()) {
    case 4:
      if (n == "date") return TemporalFn::Date;
      if (n == "time") return TemporalFn::Time;
      break;
    case 8:
      if (n == "datetime") return TemporalFn::DateTime;
      if (n == "datediff") return TemporalFn::DateDiff;
      if (n == "duration") return TemporalFn::Duration;
      if (n == "add_days") return TemporalFn::AddDays;
      break;
    case 9:
      if (n == "date_diff") return TemporalFn::DateDiff;
      if (n == "localtime") return TemporalFn::Time;
      if (n == "add_years") return TemporalFn::AddYears;
      break;
    case 10:
      if (n == "add_months") return TemporalFn::AddMonths;
      break;
    case 13:
      if (n == "localdatetime") return TemporalFn::LocalDateTime;
      if (n == "date_truncate") return TemporalFn::DateTruncate;
      break;
    case 16:
      if (n == "duration.between") return TemporalFn::DurationBetween;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// 37815 seconds give 10, then 630 % 60 = 30, then 15: "10:30:15". Hours are not wrapped, so the
// input must stay below 86400.
std::string time_of_day_text(std::uint32_t seconds) {
  return fmt::format("{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// ---- argument readers --------------------------------------------------------------------------

// Nanoseconds since 1970-01-01T00:00:00 of a DateTime (at midnight) or a Timestamp.
std::optional<__int128> instant_nanos(const Value& v) noexcept {
  // The cast comes first so that the whole product is computed in 128 bits. An Int64 count of
  // nanoseconds reaches only about 292 years either side of 1970, far less than the calendar does.
  if (v.is_date_time()) {
    return static_cast<__int128>(v.as_date().days) * kSecondsPerDay * kNanosPerSecond;
  }
  if (v.is_timestamp()) {
    const Timestamp& t = v.as_timestamp();
    return (static_cast<__int128>(t.date.days) * kSecondsPerDay + t.seconds) * kNanosPerSecond +
           t.nanos;
  }
  // Any other type has no instant, and the callers turn that into an error. They deal with Null
  // beforehand.
  return std::nullopt;
}

// "H:M:S" or "H:M" on a 24-hour clock, one or two digits per field.
std::optional<std::uint32_t> parse_time_of_day(std::string_view s) noexcept {
  // Each pass reads one field and then needs the end of the text or a colon. A field that is not
  // given keeps its 0, so "9:05" is 9 * 3600 + 5 * 60 = 32700 seconds.
  std::uint32_t fields[3] = {0, 0, 0};
  std::size_t count = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t digits = 0;
    std::uint32_t v = 0;
    // Stopping after two digits makes a longer field fail the colon test below: in "123:00" the 3
    // stands where a colon must be.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && digits < 2) {
      v = v * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++pos;
      ++digits;
    }
    // No digits means an empty text, a doubled colon or a trailing colon as in "10:30:". The count
    // test stops a fourth field before it is written past the end of the array.
    if (digits == 0 || count == 3) return std::nullopt;
    fields[count++] = v;
    if (pos == s.size()) break;
    if (s[pos] != ':') return std::nullopt;
    ++pos;
  }
  // A lone hour such as "10" is refused, and so are hour 24 and a leap second of 60.
  if (count < 2 || fields[0] > 23 || fields[1] > 59 || fields[2] > 59) return std::nullopt;
  return fields[0] * 3600 + fields[1] * 60 + fields[2];
}

// ---- the functions -----------------------------------------------------------------------------

Value date_fn(FunctionArgs& args) {
  require_argument_count(args, 1, 1, "date() requires 1 argument: date('2020-01-15')");
  const Value v = args.eval(0);
  // Null and a date come back unchanged; a date-time below only loses its time of day.
  if (v.is_null() || v.is_date_time()) return v;
  if (v.is_timestamp()) return Value::date_time(v.as_timestamp().date);
  if (!v.is_string()) {
    function_failure(fmt::format("date() argument must be a string, a date or a date-time, got {}", debug_text(v)));
  }
  const DateParseResult parsed = parse_date_string(v.as_str());
  // A string that cannot be read as a date gives Null, while an argument of the wrong type is an
  // error. The other readers of text here keep the same split.
  return parsed ? Value::date_time(parsed.date().date) : Value::null();
}

Value datetime_fn(FunctionArgs& args) {
  require_argument_count(
      args, 0, 1,
      "datetime() requires 0 or 1 argument: datetime() or datetime('2024-03-15T10:30:00')");
  if (args.size() == 0) return Value::timestamp(Timestamp::now_utc());
  const Value v = args.eval(0);
  if (v.is_null() || v.is_timestamp()) return v;
  // A date becomes midnight at the start of that day.
  if (v.is_date_time()) return Value::timestamp(v.as_date(), 0, 0);
  if (!v.is_string()) {
    function_failure(
        fmt::format("datetime() argument must be a string, got {}", debug_text(v)));
  }
  const auto t = parse_datetime_utc(v.as_str());
  return t ? Value::timestamp(*t) : Value::null();
}

// Takes a string only: the dates and date-times that datetime() accepts are errors here. An offset
// is dropped rather than applied, so '2024-03-15T10:30:00+02:00' keeps 10:30 where datetime()
// gives 08:30.
Value local_datetime_fn(FunctionArgs& args) {
  require_argument_count(args, 0, 1, kLocalCountMessage);
  if (args.size() == 0) return Value::timestamp(Timestamp::now_utc());
  const Value v = args.eval(0);
  if (v.is_null()) return v;
  if (!v.is_string()) function_failure(std::string(kLocalTypeMessage));
  const auto t = parse_datetime_as_written(v.as_str());
  return t ? Value::timestamp(*t) : Value::null();
}

// The result is a string in HH:MM:SS form, not a temporal value. Text goes through
// parse_time_of_day and is written out again, so time('9:5') gives '09:05:00'. The clock reading
// loses its fraction of a second.
Value time_fn(FunctionArgs& args) {
  require_argument_count(args, 0, 1, kLocalCountMessage);
  if (args.size() == 0) return Value::string(time_of_day_text(Timestamp::now_utc().seconds));
  const Value v = args.eval(0);
  if (v.is_null()) return v;
  if (!v.is_string()) function_failure(std::string(kLocalTypeMessage));
  const auto t = parse_time_of_day(v.as_str());
  return t ? Value::string(time_of_day_text(*t)) : Value::null();
}

// Counts first minus second, so the result is positive when the first argument is later;
// duration.between() runs the other way. Midnight on 2 March minus noon on 1 March is 12 hours and
// gives 0, and so does the reverse.
Value date_diff_fn(FunctionArgs& args) {
  require_argument_count(args, 2, 2, "date_diff() requires 2 date arguments");
  const Value a = args.eval(0);
  const Value b = args.eval(1);
  if (a.is_null() || b.is_null()) return Value::null();
  const auto x = instant_nanos(a);
  const auto y = instant_nanos(b);
  if (!x || !y) function_failure("date_diff() arguments must be dates");
  // Whole days, truncated toward zero; the calendar's span fits an Int64 count of days.
  return Value::int64(static_cast<std::int64_t>((*x - *y) / (kSecondsPerDay * kNanosPerSecond)));
}

// Measures from the first argument to the second, so an earlier second argument gives a negative
// duration. The months component is 0, because elapsed time is not turned into calendar months.
Value duration_between_fn(FunctionArgs& args) {
  require_argument_count(args, 2, 2, "duration.between() requires 2 datetime arguments");
  const Value a = args.eval(0);
  const Value b = args.eval(1);
  if (a.is_null() || b.is_null()) return Value::null();
  const auto start = instant_nanos(a);
  const auto end = instant_nanos(b);
  if (!start || !end) function_failure("duration.between() arguments must be datetime values");
  // A fraction of a second is dropped toward zero.
  const auto seconds = static_cast<std::int64_t>((*end - *start) / kNanosPerSecond);
  // Division and remainder both truncate toward zero, so days and seconds never have opposite
  // signs: -90000 seconds become -1 day and -3600 seconds.
  const std::int64_t days = seconds / kSecondsPerDay;
  if (days < kI32Min || days > kI32Max) {
    function_failure("duration.between() day component exceeds the supported i32 range");
  }
  return Value::duration(0, static_cast<std::int32_t>(days), seconds % kSecondsPerDay);
}

Value duration_fn(FunctionArgs& args) {
  require_argument_count(args, 1, 1, "duration() requires 1 map argument: duration({days: N})");
  // The form of the argument is tested before anything is evaluated, so a map passed as a
  // parameter is refused as well.
  if (args.form(0) != FunctionArgs::Form::MapLiteral) {
    function_failure("duration() requires a map literal: duration({days: N})");
  }
  // Units are added within their own component and never carried into another: {weeks: 1, days: 2}
  // is 9 days, but {hours: 36} stays 129600 seconds. A key given twice adds up too.
  std::int64_t acc[3] = {0, 0, 0};  // months, days, seconds
  const std::size_t n = args.map_literal_size(0);
  for (std::size_t e = 0; e < n; ++e) {
    const std::string key = args.map_literal_key(0, e);
    const Value v = args.eval_map_literal_value(0, e);
    // A Null entry keeps this 0 and adds nothing; it does not make the whole duration Null. Its
    // key must still be a known one.
    std::int64_t number = 0;
    if (v.is_int64()) {
      number = v.as_int64();
    } else if (v.is_float64() && float_is_exact_int64(v.as_float64())) {
      // A whole float such as 2.0 counts as an integer, while 1.5 is an error. The range test has
      // to come before this cast, since converting a float outside the Int64 range is undefined
      // behaviour.
      number = static_cast<std::int64_t>(v.as_float64());
    } else if (!v.is_null()) {
      function_failure("duration({" + key + ": ...}) expects a number");
    }
    // Neither variable has a start value, so each branch below must set both or fail.
    int slot;
    std::int64_t factor;
    if (key == "years") {
      slot = 0, factor = 12;
    } else if (key == "months") {
      slot = 0, factor = 1;
    } else if (key == "weeks") {
      slot = 1, factor = 7;
    } else if (key == "days") {
      slot = 1, factor = 1;
    } else if (key == "hours") {
      slot = 2, factor = 3600;
    } else if (key == "minutes") {
      slot = 2, factor = 60;
    } else if (key == "seconds") {
      slot = 2, factor = 1;
    } else {
      function_failure(fmt::format(
          "duration(): unknown key '{}' (expected years/months/weeks/days/hours/minutes/seconds)",
          key));
    }
    std::int64_t scaled;
    // Both builtins return true on overflow. With years: 10^18 the product 1.2 * 10^19 already
    // exceeds Int64; the second test catches entries that fit alone but not in their sum.
    if (__builtin_mul_overflow(number, factor, &scaled) ||
        __builtin_add_overflow(acc[slot], scaled, &acc[slot])) {
      function_failure(fmt::format("duration() {} component overflow", key));
    }
  }
  // The 32-bit range is tested on the final sums, so a partial sum may pass it: {years: 200000000,
  // months: -2400000000} comes back to 0 and is accepted. Seconds stay 64 bits wide and need no
  // such test.
  if (acc[0] < kI32Min || acc[0] > kI32Max) {
    function_failure("duration() calendar months exceed the supported i32 range");
  }
  if (acc[1] < kI32Min || acc[1] > kI32Max) {
    function_failure("duration() calendar days exceed the supported i32 range");
  }
  return Value::duration(static_cast<std::int32_t>(acc[0]), static_cast<std::int32_t>(acc[1]),
                         acc[2]);
}

// The values index kCount and kTypes in shift_fn, so the order must be the same in all three.
enum class Shift { Days, Months, Years };

Value shift_fn(FunctionArgs& args, Shift kind) {
  static constexpr std::string_view kCount[] = {
      "add_days() requires 2 args: add_days(date, n_days)",
      "add_months() requires 2 args: add_months(date, n_months)",
      "add_years() requires 2 args: add_years(date, n_years)"};
  static constexpr std::string_view kTypes[] = {"add_days() expects (date, integer)",
                                                "add_months() expects (date, integer)",
                                                "add_years() expects (date, integer)"};
  const auto k = static_cast<int>(kind);
  require_argument_count(args, 2, 2, kCount[k]);
  const Value d = args.eval(0);
  const Value n = args.eval(1);
  // Null wins over a type error when either argument is Null: a string date with a Null count
  // gives Null. With a count present, a non-date first argument fails, and that includes a
  // date-time.
  if (!d.is_date_time()) {
    if (d.is_null() || n.is_null()) return Value::null();
    function_failure(std::string(kTypes[k]));
  }
  if (n.is_null()) return n;
  if (!n.is_int64()) function_failure(std::string(kTypes[k]));
  // Stays empty when the shift leaves the calendar, which gives Null at the end and not an error.
  std::optional<Date> out;
  switch (kind) {
    case Shift::Days: out = add_days_to_date(d.as_date(), n.as_int64()); break;
    case Shift::Months: out = add_months_to_date(d.as_date(), n.as_int64()); break;
    // A year is shifted as 12 months and so gets the same clamping of the day: 2024-02-29 plus one
    // year is 2025-02-28. If the product overflows, the result stays empty and becomes Null.
    case Shift::Years: {
      std::int64_t months;
      if (!__builtin_mul_overflow(n.as_int64(), std::int64_t{12}, &months)) {
        out = add_months_to_date(d.as_date(), months);
      }
      break;
    }
  }
  return out ? Value::date_time(*out) : Value::null();
}

Value truncate_fn(FunctionArgs& args) {
  require_argument_count(args, 2, 2,
                         "date_truncate() requires 2 args: date_truncate(date, "
                         "'year'|'month'|'week'|'day')");
  const Value d = args.eval(0);
  const Value unit = args.eval(1);
  // Tested before the types, so a Null beside an argument of the wrong type still gives Null.
  if (d.is_null() || unit.is_null()) return Value::null();
  if (!d.is_date_time() || !unit.is_string()) function_failure("date_truncate() expects (date, string)");
  const std::string_view u = unit.as_str();
  const Date date = d.as_date();
  const Date::Civil c = date.to_civil();
  // Units are matched in lower case only, singular or plural. The start of a year or month needs
  // no calendar check, because the calendar itself begins on a 1 January.
  if (u == "year" || u == "years") {
    return Value::date_time(Date{static_cast<std::int32_t>(days_from_civil(c.year, 1, 1))});
  }
  if (u == "month" || u == "months") {
    return Value::date_time(Date{static_cast<std::int32_t>(days_from_civil(c.year, c.month, 1))});
  }
  if (u == "week" || u == "weeks") {
    // 1970-01-01 was a Thursday: (days + 3) mod 7 counts the days since Monday.
    const std::int64_t since_monday = floor_mod(std::int64_t{date.days} + 3, 7);
    // 2024-03-15 is day 19797: 19800 mod 7 is 4, so its Monday is day 19793, 2024-03-11. Days
    // before 1970 need the floored remainder: for day -4, a Sunday, it is 6 and gives Monday -10,
    // where plain % would give -1 and a Monday after the date.
    const auto monday = static_cast<std::int64_t>(date.days) - since_monday;
    // The Monday can fall before the first day of the calendar, so it is tested while still 64
    // bits wide.
    if (!days_in_calendar(monday)) return Value::null();
    return Value::date_time(Date{static_cast<std::int32_t>(monday)});
  }
  // A date carries no time of day, so there is nothing to cut off.
  if (u == "day" || u == "days") return d;
  function_failure(fmt::format("date_truncate() unit must be year/month/week/day, got '{}'", u));
}

}  // namespace

// An empty optional means that the name is not a temporal function, and args is then left
// untouched. A function that yields Null returns a filled optional holding a Null value, so
// callers must keep the two apart.
std::optional<Value> call_temporal_function(std::string_view name, FunctionArgs& args) {
  const auto fn = lookup_temporal_fn(name);
  if (!fn) return std::nullopt;
  switch (*fn) {
    case TemporalFn::Date: return date_fn(args);
    case TemporalFn::DateTime: return datetime_fn(args);
    case TemporalFn::LocalDateTime: return local_datetime_fn(args);
    case TemporalFn::Time: return time_fn(args);
    case TemporalFn::DateDiff: return date_diff_fn(args);
    case TemporalFn::Duration: return duration_fn(args);
    case TemporalFn::DurationBetween: return duration_between_fn(args);
    case TemporalFn::AddDays: return shift_fn(args, Shift::Days);
    case TemporalFn::AddMonths: return shift_fn(args, Shift::Months);
    case TemporalFn::AddYears: return shift_fn(args, Shift::Years);
    case TemporalFn::DateTruncate: return truncate_fn(args);
  }
  return std::nullopt;
}

}  // namespace tovlex::cypher
