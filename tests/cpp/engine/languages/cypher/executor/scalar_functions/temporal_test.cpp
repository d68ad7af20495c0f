/*
 * Checks the date, time and duration functions by name through tables of arguments and expected
 * outcomes, then the current-time forms and one reader called directly. Across the tables, text
 * that cannot be read as a date or time gives null, while arguments of the wrong kind or number
 * are errors. The clock test changes the TZ environment variable, which the whole process shares,
 * and puts the former value back at its end. Current times cannot be compared with constants, so
 * that test compares the functions with one another.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include "engine/languages/cypher/executor/scalar_functions/temporal_support.h"
#include "fake_function_args.h"
#include "test_support/cypher_testing_namespace.h"

namespace tovlex::cypher::testing {
namespace {

// Months, days and seconds are separate parts that are not converted into each other: 36 hours
// between two dates appear as 1 day and 43200 seconds. The widths matter for the overflow rows,
// since months and days are 32 bits and seconds 64.
Value dur(std::int32_t m, std::int32_t d, std::int64_t s) { return Value::duration(m, d, s); }

// Parts left out of a date text start at their first value, so "2020-1" is 1 January 2020.
// datetime moves an explicit offset to UTC, which can change the day: 01:00 at +02:00 becomes
// 23:00 on the day before. localdatetime reads the same kind of text but drops the offset and
// keeps the clock reading.
TEST(ScalarTemporal, DateAndDatetimeReaders) {
  // time and localtime return text, not a temporal value, padded to HH:MM:SS, so "7:05" becomes
  // "07:05:00". They need two or three fields and accept no surrounding blanks.
  run_table({
      {"date", {S("2020-01-15")}, ok(D("2020-01-15"))},
      {"date", {S("2020-1")}, ok(D("2020-01-01"))},
      {"date", {S("2020")}, ok(D("2020-01-01"))},
      {"date", {S("15/01/2020")}, ok(N())},
      {"date", {S("2020-02-30")}, ok(N())},
      {"date", {D("2021-05-06")}, ok(D("2021-05-06"))},
      {"date", {N()}, ok(N())},
      {"date", {I(5)},
       err("date() argument must be a string, a date or a date-time, got Int64(5)")},
      // a date-time gives its date, whatever its time of day
      {"date", {TS("2020-01-01", 0, 0, 0)}, ok(D("2020-01-01"))},
      {"date", {TS("2020-01-01", 23, 59, 59, 999)}, ok(D("2020-01-01"))},
      {"date", {}, err("date() requires 1 argument: date('2020-01-15')")},
      {"date", {S("2020"), S("x")}, err("date() requires 1 argument: date('2020-01-15')")},
      // an explicit offset is converted to UTC
      {"datetime", {S("2024-03-15T10:30:00+02:00")}, ok(TS("2024-03-15", 8, 30, 0))},
      {"datetime", {S("2024-03-15T01:00:00+02:00")}, ok(TS("2024-03-14", 23, 0, 0))},
      {"datetime", {S("2024-03-15")}, ok(TS("2024-03-15", 0, 0, 0))},
      {"datetime", {S("2024-03-15T25:00")}, ok(N())},
      {"datetime", {D("2024-03-15")}, ok(TS("2024-03-15", 0, 0, 0))},
      {"datetime", {TS("2024-03-15", 1, 2, 3, 4)}, ok(TS("2024-03-15", 1, 2, 3, 4))},
      {"datetime", {B(true)}, err("datetime() argument must be a string, got Boolean(true)")},
      {"datetime", {S("a"), S("b")},
       err("datetime() requires 0 or 1 argument: datetime() or datetime('2024-03-15T10:30:00')")},
      // localdatetime keeps the wall clock as written
      {"localdatetime", {S("2024-03-15T10:30:00+02:00")}, ok(TS("2024-03-15", 10, 30, 0))},
      {"localdatetime", {S("2024-03-15T23:30:00.5-05:00")},
       ok(TS("2024-03-15", 23, 30, 0, 500000000))},
      {"localdatetime", {S("2024-03-15T10:30:00Z")}, ok(TS("2024-03-15", 10, 30, 0))},
      {"localdatetime", {S("2024-03-15T10:30")}, ok(TS("2024-03-15", 10, 30, 0))},
      {"localdatetime", {S("2024-03-15T10:30+02:00")}, ok(N())},  // an offset needs seconds
      {"localdatetime", {S("nonsense")}, ok(N())},
      {"localdatetime", {N()}, ok(N())},
      {"localdatetime", {I(1)}, err("local temporal argument must be a string")},
      {"localdatetime", {S("a"), S("b")}, err("local temporal functions take 0 or 1 string argument")},
      {"time", {S("7:05")}, ok(S("07:05:00"))},
      {"time", {S("10:30:15")}, ok(S("10:30:15"))},
      {"localtime", {S("23:59:59")}, ok(S("23:59:59"))},
      {"time", {S("24:00")}, ok(N())},
      {"time", {S("10:60")}, ok(N())},
      {"time", {S("noon")}, ok(N())},
      {"time", {S("10")}, ok(N())},
      {"time", {S("10:30:15:1")}, ok(N())},
      {"time", {S(" 10:30")}, ok(N())},
      {"time", {N()}, ok(N())},
      {"time", {I(5)}, err("local temporal argument must be a string")},
      {"localtime", {S("1"), S("2")}, err("local temporal functions take 0 or 1 string argument")},
  });
}

// The two functions subtract in opposite directions: date_diff is first minus second,
// duration.between is second minus first. date_diff truncates toward zero, so 36 hours is 1 and
// -36 hours is -1, where rounding down would give -2. duration.between gives both parts the same
// sign and drops fractions: 1.999999999 seconds counts as 1.
TEST(ScalarTemporal, DifferencesAndDurations) {
  // Null is looked at before the types, so date_diff(null, 'x') is null. The widest span, from
  // INT32_MIN to INT32_MAX, is 4294967295 days; it does not fit the 32-bit day part and must be
  // reported instead of wrapping.
  run_table({
      {"date_diff", {D("2020-03-01"), D("2020-02-01")}, ok(I(29))},
      {"datediff", {D("2020-02-01"), D("2020-03-01")}, ok(I(-29))},
      {"date_diff", {TS("2020-01-02", 12, 0, 0), D("2020-01-01")}, ok(I(1))},   // 36 hours
      {"date_diff", {D("2020-01-01"), TS("2020-01-02", 12, 0, 0)}, ok(I(-1))},  // -36 hours
      {"date_diff", {D("2020-01-01"), N()}, ok(N())},
      {"date_diff", {N(), S("x")}, ok(N())},
      {"date_diff", {S("2020-01-01"), D("2020-01-01")}, err("date_diff() arguments must be dates")},
      {"date_diff", {D("2020-01-01")}, err("date_diff() requires 2 date arguments")},
      {"duration.between", {D("2020-01-01"), TS("2020-01-02", 12, 0, 0)}, ok(dur(0, 1, 43200))},
      {"duration.between", {TS("2020-01-02", 12, 0, 0), D("2020-01-01")}, ok(dur(0, -1, -43200))},
      {"duration.between", {TS("2020-01-01", 0, 0, 0), TS("2020-01-01", 0, 0, 1, 999999999)},
       ok(dur(0, 0, 1))},
      {"duration.between", {Value::date_time(Date{INT32_MIN}), Value::date_time(Date{INT32_MAX})},
       err("duration.between() day component exceeds the supported i32 range")},
      {"duration.between", {D("2020-01-01"), N()}, ok(N())},
      {"duration.between", {D("2020-01-01"), I(1)},
       err("duration.between() arguments must be datetime values")},
      {"duration.between", {}, err("duration.between() requires 2 datetime arguments")},
  });
}

// Units fold into three parts: one year and two months make 14 months, one week and one day make 8
// days, and -2 hours plus 30 seconds make -7200 + 30 = -7170 seconds. Whole floats are accepted
// and 1.5 is not. A null entry adds nothing, and keys are case-sensitive.
TEST(ScalarTemporal, DurationMapLiteral) {
  // Repeated keys add up, which is how two months entries pass the 32-bit limit. Overflow is
  // caught at two stages: INT64_MAX / 10 years already overflows 64 bits when turned into months,
  // whereas 400000000 weeks make 2800000000 days, fine in 64 bits but too many for the day part.
  // An ordinary map value is refused; the argument has to be a literal.
  run_table({
      {"duration",
       {map_literal({{"years", I(1)}, {"months", I(2)}, {"weeks", I(1)}, {"days", I(1)},
                     {"minutes", I(1)}})},
       ok(dur(14, 8, 60))},
      {"duration", {map_literal({{"hours", I(-2)}, {"seconds", F(30.0)}})}, ok(dur(0, 0, -7170))},
      {"duration", {map_literal({{"days", F(2.0)}, {"hours", N()}})}, ok(dur(0, 2, 0))},
      {"duration", {map_literal({})}, ok(dur(0, 0, 0))},
      {"duration", {map_literal({{"days", F(1.5)}})},
       err("duration({days: ...}) expects a number")},
      {"duration", {map_literal({{"hours", S("1")}})},
       err("duration({hours: ...}) expects a number")},
      {"duration", {map_literal({{"Days", I(1)}})},
       err("duration(): unknown key 'Days' (expected years/months/weeks/days/hours/minutes/seconds)")},
      // an entry's value is evaluated before its key is judged, in the order written
      {"duration", {map_literal({{"days", boom("inner")}, {"nope", I(1)}})}, err("inner")},
      {"duration", {map_literal({{"years", I(INT64_MAX / 10)}})},
       err("duration() years component overflow")},
      {"duration", {map_literal({{"seconds", I(INT64_MAX)}, {"seconds", I(1)}})},
       err("duration() seconds component overflow")},
      {"duration", {map_literal({{"months", I(2147483647)}, {"months", I(1)}})},
       err("duration() calendar months exceed the supported i32 range")},
      {"duration", {map_literal({{"weeks", I(400000000)}})},
       err("duration() calendar days exceed the supported i32 range")},
      {"duration", {M({{"days", I(1)}})}, err("duration() requires a map literal: duration({days: N})")},
      {"duration", {}, err("duration() requires 1 map argument: duration({days: N})")},
  });
}

// A day that the target month lacks is pulled back to its last day: 31 January plus one month is
// 29 February in 2020 and 28 February in 2021. Going back 15 months from March 2021 crosses two
// year ends and lands in December 2019. Results beyond the calendar are null, not errors, even for
// INT64_MAX.
TEST(ScalarTemporal, DateShifts) {
  // Weeks start on Monday, so Sunday 10 March 2024 goes back six days to the 4th. The 1969 row
  // checks the same rule before 1970, where a plain remainder on negative day numbers would pick
  // the wrong Monday. Units may be singular or plural but are case-sensitive, and a date-time is
  // refused even at midnight.
  run_table({
      {"add_days", {D("2020-02-28"), I(2)}, ok(D("2020-03-01"))},
      {"add_days", {D("2020-01-01"), I(-1)}, ok(D("2019-12-31"))},
      {"add_days", {D("2020-01-01"), N()}, ok(N())},
      {"add_days", {D("2020-01-01"), F(1.0)}, err("add_days() expects (date, integer)")},
      {"add_days", {S("2020-01-01"), I(1)}, err("add_days() expects (date, integer)")},
      {"add_days", {N(), I(1)}, ok(N())},
      {"add_days", {S("x"), N()}, ok(N())},
      {"add_days", {D("2020-01-01"), I(INT64_MAX)}, ok(N())},
      {"add_days", {D("262142-12-31"), I(1)}, ok(N())},
      {"add_days", {D("2020-01-01")}, err("add_days() requires 2 args: add_days(date, n_days)")},
      {"add_months", {D("2020-01-31"), I(1)}, ok(D("2020-02-29"))},
      {"add_months", {D("2021-01-31"), I(1)}, ok(D("2021-02-28"))},
      {"add_months", {D("2021-03-31"), I(-1)}, ok(D("2021-02-28"))},
      {"add_months", {D("2021-03-31"), I(-15)}, ok(D("2019-12-31"))},
      {"add_months", {D("2021-03-31"), I(0)}, ok(D("2021-03-31"))},
      {"add_months", {D("2021-03-31"), I(2147483648LL)}, ok(N())},
      {"add_months", {D("2021-03-31"), I(2147483647LL)}, ok(N())},  // beyond the calendar
      {"add_months", {D("2021-03-31"), S("1")}, err("add_months() expects (date, integer)")},
      {"add_months", {}, err("add_months() requires 2 args: add_months(date, n_months)")},
      {"add_years", {D("2020-02-29"), I(1)}, ok(D("2021-02-28"))},
      {"add_years", {D("2020-02-29"), I(-4)}, ok(D("2016-02-29"))},
      {"add_years", {D("2020-02-29"), I(INT64_MAX / 2)}, ok(N())},
      {"add_years", {I(1), I(1)}, err("add_years() expects (date, integer)")},
      {"add_years", {}, err("add_years() requires 2 args: add_years(date, n_years)")},
      {"date_truncate", {D("2024-03-14"), S("week")}, ok(D("2024-03-11"))},
      {"date_truncate", {D("2024-03-11"), S("weeks")}, ok(D("2024-03-11"))},
      {"date_truncate", {D("2024-03-10"), S("week")}, ok(D("2024-03-04"))},  // a Sunday
      {"date_truncate", {D("1969-12-31"), S("week")}, ok(D("1969-12-29"))},
      {"date_truncate", {D("2024-03-14"), S("year")}, ok(D("2024-01-01"))},
      {"date_truncate", {D("2024-03-14"), S("months")}, ok(D("2024-03-01"))},
      {"date_truncate", {D("2024-03-14"), S("day")}, ok(D("2024-03-14"))},
      {"date_truncate", {D("2024-03-14"), S("Year")},
       err("date_truncate() unit must be year/month/week/day, got 'Year'")},
      {"date_truncate", {N(), I(5)}, ok(N())},
      {"date_truncate", {TS("2024-03-14", 0, 0, 0), S("day")},
       err("date_truncate() expects (date, string)")},
      {"date_truncate", {D("2024-03-14")},
       err("date_truncate() requires 2 args: date_truncate(date, 'year'|'month'|'week'|'day')")},
  });
}

// datetime() and an offset text must give comparable values: both UTC. The local forms read the
// same clock, whatever zone the machine is in.
TEST(ScalarTemporal, CurrentTimeIsUtcForEveryArgumentlessForm) {
  const char* old_tz = std::getenv("TZ");
  // Copied at once because the pointer from getenv may stop being valid when setenv runs.
  // Afterwards old_tz serves purely to tell whether the variable was set.
  const std::string saved = old_tz ? old_tz : "";
  // POSIX writes the offset with the sign reversed, so -05 lies ahead of UTC. A function reading
  // local time would then be 18000 seconds off, far beyond the 60 allowed below.
  setenv("TZ", "XYZ-05", 1);  // five hours east of UTC, no daylight saving
  // Makes the C library take up the new TZ before the functions are called.
  tzset();

  const Outcome utc = call("datetime", {});
  const Outcome local = call("localdatetime", {});
  const Outcome time_text = call("time", {});
  ASSERT_FALSE(utc.failed);
  ASSERT_FALSE(local.failed);
  ASSERT_FALSE(time_text.failed);
  const auto seconds_of = [](const Value& v) {
    const Timestamp& t = v.as_timestamp();
    // The day number is widened before multiplying, since a 32-bit product would overflow past
    // 24855 days. Fractions of a second are left out.
    return std::int64_t{t.date.days} * 86400 + t.seconds;
  };
  const std::int64_t offset = seconds_of(local.value) - seconds_of(utc.value);
  // The two calls happen one after the other, so a small gap is normal.
  EXPECT_NEAR(static_cast<double>(offset), 0.0, 60.0);
  const std::string_view hms = time_text.value.as_str();
  ASSERT_EQ(hms.size(), 8u);
  EXPECT_EQ(call("time", {S(hms)}), ok(S(hms)));  // reads back as itself: HH:MM:SS
  const std::int64_t hour = std::stoi(std::string(hms.substr(0, 2)));
  // The operators run left to right: the remainder gives the seconds of the day, then the division
  // gives the hour, so 45000 becomes 12.
  const std::int64_t utc_hour = seconds_of(utc.value) % 86400 / 3600;
  // Allows the hour to differ by one either way, as the clock may pass a full hour between the
  // calls. Adding 23 modulo 24 steps back one hour across midnight: hour 0 gives 23. A reading in
  // the test's zone would be five hours away and fail.
  EXPECT_TRUE(hour == utc_hour || (hour + 23) % 24 == utc_hour || (utc_hour + 23) % 24 == hour)
      << hms;

  // A variable that was not set is removed, not set to an empty text, because the C library can
  // treat the two differently.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Applies the restored zone for tests that run later in the same process.
  tzset();
}

TEST(ScalarTemporal, DatetimeAsWrittenAcceptsWhatUtcReaderAccepts) {
  struct Row {
    const char* text;
    bool parses;
  };
  // Accepted variations are a lower-case t or z, a blank in place of T, blanks around the text and
  // a five-digit year. An offset of +24:00 is out of range, and a zone mark after a bare date is
  // refused.
  for (const Row& r : std::vector<Row>{{"2024-03-15t10:30:00z", true},
                                       {"2024-03-15 10:30:00+01:00", true},
                                       {" 2024-03-15T10:30:00+01:00 ", true},
                                       {"2024-03-15T10:30:00+24:00", false},
                                       {"2024-03-15Z", false},
                                       {"12024-01-01T00:00:00", true}}) {
    EXPECT_EQ(parse_datetime_as_written(r.text).has_value(), r.parses) << r.text;
  }
  // In UTC this would be 01:00 on the 16th, so getting 23:00 on the 15th shows that the offset is
  // dropped and not applied.
  const auto t = parse_datetime_as_written("2024-03-15 23:00:00-02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(Value::timestamp(*t), TS("2024-03-15", 23, 0, 0));
}

}  // namespace
}  // namespace tovlex::cypher::testing
