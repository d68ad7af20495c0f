/*
 * Checks the text forms of floats, integers, dates, times and timestamps, mostly by tables of
 * exact strings. The float layouts differ in when they switch to an exponent, whether a whole
 * number gets ".0", and what they write for NaN and infinity, so similar rows recur with different
 * texts. Two loops go beyond the tables: one reads thousands of formatted floats back, the other
 * compares dates with the standard library's calendar. The helpers at the top supply expected
 * values without using the code under test.
 */
#include "engine/datatypes/format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace tovlex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

// Reads a float back for the round-trip checks, independently of the locale. The whole text has to
// be consumed, so trailing characters count as a failure. That failure is recorded without
// stopping the test, and v stays 0 if nothing could be read.
double parse_double(const std::string& text) {
  double v = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  EXPECT_TRUE(res.ec == std::errc() && res.ptr == text.data() + text.size()) << text;
  return v;
}

struct FloatCase {
  double value;
  const char* text;
};

// Takes the expected day number from the standard calendar: 2000-02-29 gives 11016. The year must
// lie within what std::chrono::year can hold, -32767 to 32767.
std::int32_t day_number(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return static_cast<std::int32_t>(
      sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count());
}

TEST(FormatFloat, Shortest) {
  // This layout never uses an exponent and adds no ".0" to whole numbers. Negative zero keeps its
  // sign, while NaN loses it.
  const FloatCase cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"},
      // The shortest digits of 1e23 are "1", although its exact value is 99999999999999991611392.
      {1e23, "100000000000000000000000"},
      {-1.5e17, "-150000000000000000"},
      {1e-7, "0.0000001"},
      {-1.25e-5, "-0.0000125"},
      {123.456, "123.456"},
      {-0.0, "-0"},
      {0.0, "0"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float_shortest(c.value), c.text) << c.text;
    std::string wkt;
    // The function appends to its argument, so each row starts with a fresh string.
    append_float_wkt(wkt, c.value);
    EXPECT_EQ(wkt, c.text);
  }
}

// A vector coordinate keeps the digits of its own 32-bit value, and its non-finite values read
// as those of every other float.
TEST(FormatFloat, Float32Shortest) {
  // Widening to double first would spoil the digits: 0.1f would then print as 0.10000000149011612
  // instead of 0.1.
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1"},
      {-2.5f, "-2.5"},
      {1e-10f, "0.0000000001"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float32_shortest(c.value), c.text) << c.text;
}

TEST(FormatFloat, ShortestExtremesStayPositionalAndRoundTrip) {
  const std::string max = format_float_shortest(kMax);
  // The largest double is 1.7976931348623157e308: its 17 digits followed by 292 zeros make 309
  // characters.
  EXPECT_EQ(max.size(), 309u);
  EXPECT_EQ(max.substr(0, 17), "17976931348623157");
  EXPECT_EQ(max.find_first_not_of('0', 17), std::string::npos);

  // The smallest positive double needs only the single digit 5, at the 324th decimal place, so the
  // text must be zeros up to that last character and still read back as the same value.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const std::string t = format_float_shortest(tiny);
  EXPECT_EQ(t.substr(0, 2), "0.");
  EXPECT_EQ(t.back(), '5');
  EXPECT_EQ(t.find('e'), std::string::npos);
  EXPECT_EQ(parse_double(t), tiny);
}

// Every layout that promises round-trip digits reads back as the same float, across the whole
// exponent range (bit patterns from a fixed pseudo-random sequence).
TEST(FormatFloat, LayoutsReadBackExactly) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps at 2^64 by definition, so the sequence is the same on each run and
    // platform.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    double v;
    // The 64 bits are copied into the double as they are, which spreads the values over all
    // exponents, very small ones included.
    std::memcpy(&v, &state, sizeof v);
    // NaN and infinity are skipped: NaN is unequal even to itself, and the JSON layout writes both
    // as null, which cannot be read back.
    if (!std::isfinite(v)) continue;
    // ASSERT stops at the first value that differs, which spares the log thousands of similar
    // lines.
    ASSERT_EQ(parse_double(format_float_shortest(v)), v) << format_float_shortest(v);
    ASSERT_EQ(parse_double(format_float_cypher(v)), v) << format_float_cypher(v);
    ASSERT_EQ(parse_double(format_float_json(v)), v) << format_float_json(v);
    ASSERT_EQ(parse_double(format_float_debug(v)), v) << format_float_debug(v);
  }
}

TEST(FormatFloat, TwoDecimals) {
  // Values are positional at any size and always have two decimals. The sign survives even when
  // rounding leaves only zeros, as in "-0.00".
  const FloatCase cases[] = {
      {1.0, "1.00"},
      {1.5, "1.50"},
      {0.126, "0.13"},
      {2.0, "2.00"},
      // 1.005 is stored as 1.00499999999999989...: rounding the exact binary value gives 1.00.
      {1.005, "1.00"},
      {-0.001, "-0.00"},
      {1e21, "1000000000000000000000.00"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_two_decimals(c.value), c.text) << c.text;
}

TEST(FormatFloat, Cypher) {
  // Same digits as the shortest form and likewise without an exponent, but a whole number gets
  // ".0", which keeps the float 3.0 apart from the integer 3.
  const FloatCase cases[] = {
      {3.0, "3.0"},   {-2.0, "-2.0"}, {-0.0, "-0.0"},      {2.5, "2.5"},
      {0.1, "0.1"},   {1e-7, "0.0000001"},                 {1e21, "1000000000000000000000.0"},
      {1e23, "100000000000000000000000.0"}, {kNaN, "NaN"},  {kInf, "inf"},  {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_cypher(c.value), c.text) << c.text;
}

TEST(FormatFloat, Json) {
  // Positional from 0.00001 up to just below 1e16, with an exponent outside that range.
  // 9999999999999998 is the largest double below 1e16 and so marks the upper limit exactly. A
  // positive exponent is written with "+", and NaN and infinity become null because JSON has no
  // number for them.
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {2.5e-10, "2.5e-10"},
      {1e300, "1e+300"},
      {kMax, "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_json(c.value), c.text) << c.text;
}

TEST(FormatFloat, TypeError) {
  // Switches to an exponent at the same limits as the JSON layout, but a positive exponent has no
  // plus sign: "1e16" instead of "1e+16".
  const FloatCase cases[] = {
      {1.5, "1.5"},        {1000.0, "1000.0"}, {-0.0, "-0.0"},      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},      {1e300, "1e300"},   {1.5e-7, "1.5e-7"},  {0.00001, "0.00001"},
      {-2.5e-10, "-2.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_type_error(c.value), c.text) << c.text;
}

TEST(FormatFloat, Debug) {
  // The upper limit is again 1e16, but the lower one is ten times higher than in the JSON layout:
  // 0.0001 stays positional and 0.00001 becomes "1e-5".
  const FloatCase cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {1.5e-7, "1.5e-7"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-2.5e20, "-2.5e20"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_debug(c.value), c.text) << c.text;
}

TEST(FormatFloat, FrameScientific) {
  // Always an exponent and two decimals, even for 123.0. In the third row 9.999e-3 rounds to
  // 10.00e-3, which has to be written as 1.00e-2.
  const FloatCase cases[] = {
      {0.001234, "1.23e-3"},
      {-0.00005, "-5.00e-5"},
      {0.009999, "1.00e-2"},  // rounding carries into the exponent
      {1e-300, "1.00e-300"},
      {123.0, "1.23e2"},
      {kNaN, "NaN"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_frame_scientific(c.value), c.text);
}

TEST(FormatInteger, Extremes) {
  std::string out;
  // The smallest integer is -2^63, whose magnitude is one more than a signed 64-bit number can
  // hold, so it cannot be formatted by simply negating it.
  append_int(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  append_uint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");
}

TEST(FormatDate, Table) {
  struct Case {
    std::int32_t days;
    const char* text;
  };
  // Years 0 to 9999 have four digits and no sign. Later years get a plus and earlier ones a minus,
  // still padded to four digits: -1 becomes "-0001". The last two rows use the limits of the
  // 32-bit day number, whose years are too large for day_number().
  const Case cases[] = {
      {0, "1970-01-01"},
      {-1, "1969-12-31"},
      {day_number(2024, 3, 1), "2024-03-01"},
      {day_number(2000, 2, 29), "2000-02-29"},
      {day_number(1900, 3, 1), "1900-03-01"},
      {day_number(9999, 12, 31), "9999-12-31"},
      {day_number(10000, 1, 1), "+10000-01-01"},
      {day_number(12345, 1, 1), "+12345-01-01"},
      {day_number(5, 6, 7), "0005-06-07"},
      {day_number(0, 1, 1), "0000-01-01"},
      {day_number(-1, 12, 31), "-0001-12-31"},
      {day_number(-12345, 1, 1), "-12345-01-01"},
      {std::numeric_limits<std::int32_t>::max(), "+5881580-07-11"},
      {std::numeric_limits<std::int32_t>::min(), "-5877641-06-23"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_date(c.days), c.text) << c.text;
}

// The calendar arithmetic agrees with <chrono> over the whole range <chrono> can represent.
TEST(FormatDate, AgreesWithChronoCalendar) {
  using namespace std::chrono;
  // Eleven million days are about 30,117 years, so the loop runs from roughly year -28,147 to
  // 32,087 and stays inside the library's limits. A step of 9973 days, a little over 27 years,
  // gives about 2200 dates falling in different months.
  for (std::int32_t d = -11'000'000; d <= 11'000'000; d += 9973) {
    const year_month_day ymd{sys_days{days{d}}};
    const int y = static_cast<int>(ymd.year());
    std::string expected;
    if (y < 0 || y > 9999) expected += y < 0 ? '-' : '+';
    // The year is padded by its magnitude: -44 gives "-", two zeros and "44". The size test in the
    // next line is needed because 4 - size() is unsigned and would wrap to a huge count for a
    // five-digit year.
    const std::string digits = std::to_string(std::abs(y));
    expected += std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
    char md[16];
    std::snprintf(md, sizeof md, "-%02u-%02u", static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    expected += md;
    ASSERT_EQ(format_date(d), expected) << "day " << d;
  }
}

TEST(FormatTime, FractionAndLeapSecond) {
  struct Case {
    std::uint32_t seconds;
    std::uint32_t nanos;
    const char* text;
  };
  const std::uint32_t t = 3 * 3600 + 4 * 60 + 5;
  const std::uint32_t last = 86399;
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 120'000'000 gives ".120"
  // and 1'000 gives ".000001". Nanoseconds from 1'000'000'000 upwards mean a leap second, so
  // second 59 with 1'500'000'000 reads "60.500".
  const Case cases[] = {
      {0, 0, "00:00:00"},
      {t, 0, "03:04:05"},
      {t, 500'000'000, "03:04:05.500"},
      {t, 120'000'000, "03:04:05.120"},
      {t, 123'456'000, "03:04:05.123456"},
      {t, 1'000, "03:04:05.000001"},
      {t, 1, "03:04:05.000000001"},
      {t, 999'999'999, "03:04:05.999999999"},
      {last, 0, "23:59:59"},
      {last, 1'000'000'000, "23:59:60"},
      {last, 1'500'000'000, "23:59:60.500"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_time_of_day(out, c.seconds, c.nanos);
    EXPECT_EQ(out, c.text);
  }
}

TEST(FormatDateTime, SeparatorsAndPatterns) {
  const std::int32_t day = day_number(2024, 1, 2);
  const std::uint32_t secs = 3 * 3600 + 4 * 60 + 5;
  EXPECT_EQ(format_date_time(day, secs, 500'000'000), "2024-01-02T03:04:05.500");
  EXPECT_EQ(format_date_time(day, secs, 500'000'000, ' '), "2024-01-02 03:04:05.500");
  EXPECT_EQ(format_date_time(day, secs, 0, ' '), "2024-01-02 03:04:05");

  struct Case {
    std::string_view pattern;
    std::int32_t days;
    std::uint32_t nanos;
    const char* text;
  };
  const std::int32_t far = day_number(12345, 1, 1);
  // All rows share the same time of day. "%%" gives one percent sign, while unknown specifiers and
  // a lone "%" at the end are copied unchanged. The default pattern writes a fraction only if
  // there is one.
  const Case cases[] = {
      {kDateTimePattern, day, 500'000'000, "2024-01-02T03:04:05.500"},
      {kDateTimePattern, day, 0, "2024-01-02T03:04:05"},
      {kDateTimePattern, far, 7, "+12345-01-01T03:04:05.000000007"},
      {kDateTimeSecondsPattern, day, 500'000'000, "2024-01-02T03:04:05"},
      {kDatePattern, day, 500'000'000, "2024-01-02"},
      {"%%Y=%Y", day, 0, "%Y=2024"},
      {"at %H:%M", day, 0, "at 03:04"},
      {"%q%.x%", day, 0, "%q%.x%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_date_time_pattern(c.pattern, c.days, secs, c.nanos), c.text) << c.pattern;
  }
  // The pattern form of the default pattern is the plain date-time form, leap second included.
  EXPECT_EQ(format_date_time_pattern(kDateTimePattern, day, 86399, 1'250'000'000),
            format_date_time(day, 86399, 1'250'000'000));
  EXPECT_EQ(format_date_time(day, 86399, 1'250'000'000), "2024-01-02T23:59:60.250");
}

TEST(FormatRfc3339, UtcForms) {
  // The cast makes the product 64 bits wide, which noon * ns below relies on: it is about 1.74e18,
  // within the signed 64-bit limit of about 9.22e18.
  const std::int64_t noon = static_cast<std::int64_t>(day_number(2025, 3, 1)) * 86400 + 12 * 3600;
  EXPECT_EQ(format_rfc3339_utc_z(noon), "2025-03-01T12:00:00Z");
  EXPECT_EQ(format_rfc3339_utc_z(0), "1970-01-01T00:00:00Z");
  // Times before 1970 must round down to the day: -1 is day -1, second 86399. Plain division would
  // truncate to day 0 and leave a negative second.
  EXPECT_EQ(format_rfc3339_utc_z(-1), "1969-12-31T23:59:59Z");

  const std::int64_t ns = 1'000'000'000;
  // This form takes nanoseconds where the one above takes seconds, and it writes "+00:00" instead
  // of "Z".
  EXPECT_EQ(format_rfc3339_utc_offset(noon * ns), "2025-03-01T12:00:00+00:00");
  EXPECT_EQ(format_rfc3339_utc_offset(noon * ns + 250'000'000), "2025-03-01T12:00:00.250+00:00");
  EXPECT_EQ(format_rfc3339_utc_offset(noon * ns + 1'500), "2025-03-01T12:00:00.000001500+00:00");
  EXPECT_EQ(format_rfc3339_utc_offset(-1), "1969-12-31T23:59:59.999999999+00:00");
}

}  // namespace
}  // namespace tovlex
