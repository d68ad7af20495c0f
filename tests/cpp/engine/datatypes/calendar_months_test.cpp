/*
 * Checks moving a date by whole calendar months, forwards and backwards. The day is kept where the
 * target month has it and otherwise becomes that month's last day. A result outside the supported
 * years is an empty optional.
 */
#include "engine/datatypes/calendar_months.h"

#include <gtest/gtest.h>

#include <optional>

namespace tovlex {
namespace calendar_months_test {

Date day(std::int32_t year, unsigned month, unsigned d) {
  return *Date::from_civil(year, month, d);
}

struct Case {
  const char* what;
  Date from;
  std::int64_t months;
  std::optional<Date> expected;
};

TEST(CalendarMonths, MoveTheMonthAndClampTheDay) {
  // January 31 plus one month gives February 29 in 2024 but February 28 in 2023. Year 0 exists and
  // is a leap year, so December 31 of year -1 plus two months is February 29. Shifts of 2^62
  // months must give no date instead of wrapping around.
  const Case cases[] = {
      {"no months", day(2024, 1, 31), 0, day(2024, 1, 31)},
      {"into a leap February", day(2024, 1, 31), 1, day(2024, 2, 29)},
      {"into a common February", day(2023, 1, 31), 1, day(2023, 2, 28)},
      {"into a 30-day month", day(2024, 3, 31), 1, day(2024, 4, 30)},
      {"a day every month has", day(2024, 6, 15), 6, day(2024, 12, 15)},
      {"over the year's end", day(2024, 11, 30), 3, day(2025, 2, 28)},
      {"a year from a leap day", day(2024, 2, 29), 12, day(2025, 2, 28)},
      {"four years from a leap day", day(2024, 2, 29), 48, day(2028, 2, 29)},
      {"back into February", day(2024, 3, 31), -1, day(2024, 2, 29)},
      {"back over the year's start", day(2024, 1, 31), -2, day(2023, 11, 30)},
      {"back over year zero", day(1, 1, 15), -1, day(0, 12, 15)},
      {"forward from before year zero", day(-1, 12, 31), 2, day(0, 2, 29)},
      {"the first month of the range", day(Date::kMinYear, 2, 28), -1,
       day(Date::kMinYear, 1, 28)},
      {"before the range", day(Date::kMinYear, 1, 31), -1, std::nullopt},
      {"the last month of the range", day(Date::kMaxYear, 11, 30), 1,
       day(Date::kMaxYear, 12, 30)},
      {"after the range", day(Date::kMaxYear, 12, 1), 1, std::nullopt},
      {"far after", day(2024, 1, 1), std::int64_t{1} << 62, std::nullopt},
      {"far before", day(2024, 1, 1), -(std::int64_t{1} << 62), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<Date> got = add_calendar_months(c.from, c.months);
    // Stops the test on a mismatch, so the comparison below never dereferences an empty expected
    // date.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) EXPECT_EQ(got->days, c.expected->days) << c.what;
  }
}

}  // namespace calendar_months_test
}  // namespace tovlex
