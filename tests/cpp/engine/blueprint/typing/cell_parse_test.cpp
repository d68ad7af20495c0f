/*
 * Checks how single text cells are read as integers, booleans, dates, timestamps and floats. The
 * tests are mostly tables of text and expected value, where an empty optional means the text is
 * refused rather than replaced by a default. Integers, booleans and declared dates accept blanks
 * around the value, while the float reader takes its text exactly as given.
 */
#include "engine/blueprint/typing/cell_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovlex::typing {
namespace {

// The date must exist in the calendar, because the optional is dereferenced without a check.
Date ymd(int y, unsigned m, unsigned d) { return *Date::from_civil(y, m, d); }

TEST(CellParseTest, Integers) {
  // Whole numbers written as floats are accepted, so "3.0" gives 3 and "1e3" gives 1000. The two
  // limits of the 64-bit range must come out exactly, which a detour through a double could not
  // give for the upper one, as it would round to 2^63.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"42", 42},
      {" +42 ", 42},
      {"-7", -7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},  // overflow; as a float it is 2^63, out of range
      {"3.0", 3},
      {"1e3", 1000},
      {"3.5", std::nullopt},
      {"+-5", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(integer::parse_integer_cell(text), expected) << text;
  }
}

TEST(CellParseTest, Booleans) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"Yes", true}, {" t ", true}, {"1", true}, {"TRUE", true}, {"y", true},
      {"0", false},  {"No", false}, {"f", false}, {"n", false}, {"False", false},
      {"on", std::nullopt}, {"", std::nullopt}, {"truee", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_bool_cell(text), expected) << text;
}

TEST(CellParseTest, DeclaredDates) {
  // Large numbers are milliseconds since 1970, rounded down to a day. -100000000000 ms is about
  // -1157.4 days and must become day -1158; cutting off the fraction would land one day late.
  const std::pair<const char*, std::optional<Date>> cases[] = {
      {"2024-03-05", ymd(2024, 3, 5)},
      {" 2024-03-05 10:11:12 ", ymd(2024, 3, 5)},
      {"2024-03-05T10:11:12", ymd(2024, 3, 5)},
      {"1700000000000", ymd(2023, 11, 14)},
      {"-100000000000", ymd(1966, 10, 31)},     // milliseconds before the epoch
      {"1700000000000.5", ymd(2023, 11, 14)},  // float milliseconds
      {"2024-03-05T12:34:56Z", ymd(2024, 3, 5)},
      {"2024-03-05 12:34:56+05:30", ymd(2024, 3, 5)},
      // Small numbers are compact dates, years or seconds, not milliseconds of January 1970.
      {"20240305", std::nullopt},
      {"0", std::nullopt},
      {"1700000000", std::nullopt},
      {"2024-02-30", std::nullopt},     // no such day, and not a number either
      {"2024/03/05", std::nullopt},
      {"5 March", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_datetime_cell(text), expected) << text;
}

TEST(CellParseTest, DateTimePatterns) {
  struct Case {
    const char* text;
    const char* pattern;
    std::optional<Timestamp> expected;
  };
  const Date d = ymd(2024, 3, 5);
  // A timestamp is a date, the seconds of that day and nanoseconds, so 10:00 is 36000. Second 60
  // is stored as second 59 with a full extra 1'000'000'000 nanoseconds, which keeps the seconds
  // below 86400. Fraction digits after the ninth are cut, and "%.f" also matches no fraction at
  // all, but not a lone dot.
  const Case cases[] = {
      {"2024-03-05", "%Y-%m-%d", Timestamp{d, 0, 0}},
      {"2024-3-5", "%Y-%m-%d", Timestamp{d, 0, 0}},
      {"05-03-2024", "%d-%m-%Y", Timestamp{d, 0, 0}},
      {"05-03-2024", "%Y-%m-%d", std::nullopt},  // the year takes at most four digits unsigned
      {"03/05/2024", "%m/%d/%Y", Timestamp{d, 0, 0}},
      {"2024-03-05T10:00", "%Y-%m-%dT%H:%M", Timestamp{d, 36000, 0}},
      {"2024-03-05T10:00", "%Y-%m-%dT%H:%M:%S", std::nullopt},
      {"2024-03-05 10:00:01.5", "%Y-%m-%d %H:%M:%S%.f", Timestamp{d, 36001, 500'000'000}},
      {"2024-03-05 10:00:01", "%Y-%m-%d %H:%M:%S%.f", Timestamp{d, 36001, 0}},
      {"2024-03-05 10:00:01.1234567891", "%Y-%m-%d %H:%M:%S%.f", Timestamp{d, 36001, 123456789}},
      {"2024-03-05 10:00:01.", "%Y-%m-%d %H:%M:%S%.f", std::nullopt},
      {"2024-03-05 23:59:60", "%Y-%m-%d %H:%M:%S", Timestamp{d, 86399, 1'000'000'000}},
      {"2024-03-05 24:00:00", "%Y-%m-%d %H:%M:%S", std::nullopt},
      {"+10000-01-01", "%Y-%m-%d", Timestamp{ymd(10000, 1, 1), 0, 0}},
      {"2024-03-05x", "%Y-%m-%d", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_date_time_pattern(c.text, c.pattern), c.expected) << c.text << " / " << c.pattern;
  }
}

TEST(CellParseTest, FloatsAndTrim) {
  EXPECT_EQ(parse_float_text("4.2e1"), 42.0);
  EXPECT_EQ(parse_float_text("+.5"), 0.5);
  EXPECT_EQ(parse_float_text("-inf"), -std::numeric_limits<double>::infinity());
  // NaN is unequal to itself, so a plain equality check would fail here.
  EXPECT_TRUE(std::isnan(*parse_float_text("NaN")));
  // A number too large for a double becomes infinity instead of being refused.
  EXPECT_EQ(parse_float_text("1e999"), std::numeric_limits<double>::infinity());
  // Blanks are not skipped here, so a caller has to trim the cell first.
  EXPECT_EQ(parse_float_text(" 1"), std::nullopt);
  EXPECT_EQ(parse_float_text("1x"), std::nullopt);
  // Not-a-number is the bare word: a payload in parentheses is no number.
  EXPECT_EQ(parse_float_text("nan(1)"), std::nullopt);
  EXPECT_EQ(parse_float_text("-NaN()"), std::nullopt);
  // The bytes at the two ends are UTF-8 for a no-break space and an ideographic space. Trimming
  // must remove these as well as ASCII blanks, and leave the blank inside the text alone.
  EXPECT_EQ(trim_cell("\xC2\xA0 a b\t\xE3\x80\x80"), "a b");
}

}  // namespace
}  // namespace tovlex::typing
