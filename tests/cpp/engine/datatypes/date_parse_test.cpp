/*
 * Checks the calendar arithmetic, the date-string reader and the UTC date-time reader against
 * tables of inputs with exact results. The first test compares days_from_civil with literal day
 * numbers; the later tables then use that function to work out their own expected days, so a
 * mistake in it could cancel out there and shows reliably only in the first test. The date
 * reader's failures are compared by their full message, while the date-time reader reports failure
 * as an empty optional. Each loop streams its input, so a failing row can be told from its
 * neighbours.
 */
#include "engine/datatypes/date_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovlex::cypher {
namespace {

// Day numbers checked against an independent proleptic Gregorian calendar.
TEST(DateParseCalendar, DaysFromCivilMatchesKnownDays) {
  // Years are counted with a year 0, so -1-12-31 is the day before 0000-01-01 and its number is
  // -719529, one below -719528. The year is signed and 64 bits wide, while month and day are
  // unsigned.
  struct Case {
    std::int64_t y;
    unsigned m, d;
    std::int64_t days;
  };
  // As a check by hand, 2000-01-01 is 30 * 365 + 7 leap days = 10957, and 31 + 29 more days give
  // 11017 for the first of March. The last two rows are the ends of the calendar that
  // date_is_valid accepts.
  const Case cases[] = {
      {1970, 1, 1, 0},           {1969, 12, 31, -1},        {2000, 3, 1, 11017},
      {2024, 2, 29, 19782},      {12024, 1, 1, 3672148},    {-1, 12, 31, -719529},
      {-44, 3, 15, -735525},     {262142, 12, 31, 95026236}, {-262143, 1, 1, -96465292},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
  }
}

// 1900 is divisible by 100 but not by 400 and so has no 29 February, while 2000 has one. Month 0
// and day 0 must be refused, not wrapped round as unsigned numbers.
TEST(DateParseCalendar, ValidityFollowsLeapYearsAndRange) {
  EXPECT_TRUE(date_is_valid(2024, 2, 29));
  EXPECT_TRUE(date_is_valid(2000, 2, 29));
  EXPECT_FALSE(date_is_valid(1900, 2, 29));
  EXPECT_FALSE(date_is_valid(2021, 2, 29));
  EXPECT_FALSE(date_is_valid(2021, 4, 31));
  EXPECT_FALSE(date_is_valid(2021, 0, 1));
  EXPECT_FALSE(date_is_valid(2021, 1, 0));
  // The limits are tested in pairs one day apart: 262142-12-31 is accepted and the following day
  // refused, -262143-01-01 is accepted and the day before it refused.
  EXPECT_TRUE(date_is_valid(262142, 12, 31));
  EXPECT_FALSE(date_is_valid(262143, 1, 1));
  EXPECT_TRUE(date_is_valid(-262143, 1, 1));
  EXPECT_FALSE(date_is_valid(-262144, 12, 31));
}

TEST(DateParseString, AcceptsYearMonthAndDayForms) {
  struct Case {
    std::string text;
    std::int64_t y;
    unsigned m, d;
    // A month or day left out of the text counts as 1, so "2020" and "2020-01-01" give the same
    // day number and only the precision tells them apart.
    DatePrecision precision;
  };
  // A plus sign may stand before each part, but a minus is read as the separator between parts,
  // which is why no row has a negative year.
  const Case cases[] = {
      {" 2020 ", 2020, 1, 1, DatePrecision::Year},
      {"2020-02", 2020, 2, 1, DatePrecision::Month},
      {"2020-3-7", 2020, 3, 7, DatePrecision::Day},
      {"2020-03-07", 2020, 3, 7, DatePrecision::Day},
      {"+2020-+3-+7", 2020, 3, 7, DatePrecision::Day},
      {"2024-02-29", 2024, 2, 29, DatePrecision::Day},
      {"262142-12-31", 262142, 12, 31, DatePrecision::Day},
      {"0", 0, 1, 1, DatePrecision::Year},
      // Unicode white space (no-break space, ideographic space, a tab) is trimmed as well.
      {"\u00A02021-6\u3000\t", 2021, 6, 1, DatePrecision::Month},
  };
  for (const auto& c : cases) {
    const DateParseResult r = parse_date_string(c.text);
    // ASSERT leaves the test on the first text that is refused, so date() below is reached only
    // for a result that holds one.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
    EXPECT_EQ(r.date().date.days, days_from_civil(c.y, c.m, c.d)) << c.text;
    EXPECT_EQ(r.date().precision, c.precision) << c.text;
  }
}

TEST(DateParseString, ReportsTheFirstFailingStep) {
  // The rows show the order of the steps: more than three parts is reported first, then an
  // unreadable year, month or day, and last a date outside the calendar. 2147483648 is one above
  // the largest 32-bit signed number and fails as a year text, while 262143 can be read and fails
  // only on range. Range messages print the parsed numbers without padding ("2020-2-30"); the
  // others quote the trimmed part beside the untrimmed input.
  const std::pair<std::string, std::string> cases[] = {
      {"2020-02-30", "Invalid date: 2020-2-30 out of range"},
      {"2021-02-29", "Invalid date: 2021-2-29 out of range"},
      {"2020-13", "Invalid date: 2020-13 out of range"},
      {"2020-0", "Invalid date: 2020-0 out of range"},
      {"262143", "Invalid date: year 262143 out of range"},
      {"262143-01", "Invalid date: 262143-1 out of range"},
      {"2020-1-2-3",
       "Invalid date string '2020-1-2-3'. Expected: 'YYYY', 'YYYY-M', or 'YYYY-M-D'"},
      {" 1-2-3-4 ", "Invalid date string ' 1-2-3-4 '. Expected: 'YYYY', 'YYYY-M', or 'YYYY-M-D'"},
      {"20x0", "Invalid year '20x0' in date string '20x0'"},
      {"-5", "Invalid year '' in date string '-5'"},
      {"", "Invalid year '' in date string ''"},
      {"2147483648", "Invalid year '2147483648' in date string '2147483648'"},
      {" 2020/01/15", "Invalid year '2020/01/15' in date string ' 2020/01/15'"},
      {"2020-x", "Invalid month 'x' in date string '2020-x'"},
      {"2020--1", "Invalid month '' in date string '2020--1'"},
      {"2020-1-", "Invalid day '' in date string '2020-1-'"},
      {"2020-1-4294967296", "Invalid day '4294967296' in date string '2020-1-4294967296'"},
      {"2020-03-15T10:00", "Invalid day '15T10:00' in date string '2020-03-15T10:00'"},
  };
  for (const auto& [text, message] : cases) {
    const DateParseResult r = parse_date_string(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

struct DateTimeCase {
  std::string text;
  std::optional<Timestamp> expected;
};

// Builds the expected value from UTC fields: 08:30:00 becomes 8 * 3600 + 30 * 60 = 30600 seconds
// of the day. Nothing is range-checked here, so a row has to pass fields that are already in UTC
// and in range.
Timestamp at(std::int64_t y, unsigned m, unsigned d, std::uint32_t h, std::uint32_t min,
             std::uint32_t s, std::uint32_t nanos = 0) {
  return Timestamp{Date{static_cast<std::int32_t>(days_from_civil(y, m, d))},
                   h * 3600 + min * 60 + s, nanos};
}

TEST(DateParseDateTimeUtc, ReadsOffsetsLocalFormsAndDates) {
  // A leap second is kept as second 59 with 1'000'000'000 nanoseconds, so the second of the day
  // stays at most 86399. Twelve fraction digits are cut to nine, not rounded. One-digit months,
  // days and hours, and years of five digits or with a sign, appear only among the local forms.
  const DateTimeCase cases[] = {
      // RFC 3339: the offset is subtracted, carrying into the neighbouring day or year.
      {"2024-03-15T10:30:00+02:00", at(2024, 3, 15, 8, 30, 0)},
      {"2024-03-15T01:00:00+02:00", at(2024, 3, 14, 23, 0, 0)},
      {"2024-03-15T23:30:00-01:00", at(2024, 3, 16, 0, 30, 0)},
      {"2024-12-31T23:59:59-00:30", at(2025, 1, 1, 0, 29, 59)},
      {"0000-01-01T00:30:00+01:00", at(-1, 12, 31, 23, 30, 0)},
      {"2024-03-15T10:30:00Z", at(2024, 3, 15, 10, 30, 0)},
      {"2024-03-15t10:30:00z", at(2024, 3, 15, 10, 30, 0)},
      {"2024-03-15 10:30:00Z", at(2024, 3, 15, 10, 30, 0)},
      {"2024-03-15T10:30:00.5+01:00", at(2024, 3, 15, 9, 30, 0, 500'000'000)},
      {"2024-03-15T10:30:00.123456789123Z", at(2024, 3, 15, 10, 30, 0, 123'456'789)},
      {"2016-12-31T23:59:60Z", at(2016, 12, 31, 23, 59, 59, 1'000'000'000)},
      // Local forms, taken as UTC.
      {"2024-03-15T10:30:00.250", at(2024, 3, 15, 10, 30, 0, 250'000'000)},
      {"2024-03-15T10:30:00", at(2024, 3, 15, 10, 30, 0)},
      {"2024-03-15T10:30", at(2024, 3, 15, 10, 30, 0)},
      {"2024-3-5T7:05", at(2024, 3, 5, 7, 5, 0)},
      {"12024-01-01T00:00:00", at(12024, 1, 1, 0, 0, 0)},
      {"+12024-01-01T00:00", at(12024, 1, 1, 0, 0, 0)},
      {"-0044-03-15T12:00:00", at(-44, 3, 15, 12, 0, 0)},
      // A date alone is midnight, whatever its precision; white space around is ignored.
      {"2024-03-15", at(2024, 3, 15, 0, 0, 0)},
      {" 2024 ", at(2024, 1, 1, 0, 0, 0)},
      {"\t2024-03-15T10:30:00Z\n", at(2024, 3, 15, 10, 30, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_datetime_utc(c.text), c.expected) << c.text;
  }
}

// Refusal has to come back as an empty optional and not as an exception, also for a year such as
// 9999999999 that does not fit in 32 bits. Second 61 is refused although 60 is read as a leap
// second above.
TEST(DateParseDateTimeUtc, GivesNothingForOtherTexts) {
  const char* cases[] = {
      "2024-03-15 10:30",            // a blank is no "T", and the date reader refuses the rest
      "2024-03-15t10:30:00",         // a lower-case separator only counts with an offset
      "2024-03-15T25:00",            // no hour 25
      "2024-03-15T10:60",            // no minute 60
      "2024-03-15T10:30:61",         // no second 61
      "2024-02-30T00:00",            // no such day
      "2024-03-15T10:30:00+24:00",   // offsets stay within a day
      "2024-03-15T10:30:00+0200",    // offsets need the colon
      "2024-03-15T10:30:00.",        // a fraction needs digits
      "2024-03-15T",                 // no time after the "T"
      "2024-003-15T10:30",           // month of at most two digits
      "2024-03-15T10:30:00 extra",   // trailing text
      "262143-01-01T00:00",          // beyond the calendar
      "9999999999-01-01T00:00",      // far beyond it
      "noon",
      "15/01/2020",
      "",
  };
  for (const char* text : cases) {
    EXPECT_EQ(parse_datetime_utc(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tovlex::cypher
