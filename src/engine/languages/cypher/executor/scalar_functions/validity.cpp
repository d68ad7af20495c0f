/*
 * Validates resolution names and finds the last day of a year or month, which lets a coarse date
 * bound cover its whole period.
 */
#include "engine/languages/cypher/executor/scalar_functions/validity.h"

#include <fmt/format.h>

#include "engine/languages/cypher/executor/scalar_functions/temporal_support.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

std::optional<std::string> check_timeseries_resolution(std::string_view text) {
  if (text == "year" || text == "month" || text == "day") return std::nullopt;
  return fmt::format("Unknown timeseries resolution '{}'. Expected: year, month, or day", text);
}

Date period_end_date(Date date, DatePrecision precision) noexcept {
  const Date::Civil c = date.to_civil();
  std::int64_t days;
  switch (precision) {
    case DatePrecision::Year:
      days = days_from_civil(c.year, 12, 31);
      break;
    case DatePrecision::Month: {
      // Steps down to a day that exists: for February 2020, 31 and 30 are rejected and 29 is kept.
      // Every month has 28 days, so the loop can stop there.
      unsigned last = 31;
      while (last > 28 && !date_is_valid(c.year, c.month, last)) --last;
      days = days_from_civil(c.year, c.month, last);
      break;
    }
    default:
      return date;
  }
  // Checked while the count is still 64-bit, before the narrowing cast.
  if (!days_in_calendar(days)) return date;
  return Date{static_cast<std::int32_t>(days)};
}

Date current_utc_date() { return Timestamp::now_utc().date; }

}  // namespace tovlex::cypher
