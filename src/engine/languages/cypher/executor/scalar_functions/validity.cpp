#include "engine/languages/cypher/executor/scalar_functions/validity.h"

#include <time.h>

#include <chrono>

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
      unsigned last = 31;
      while (last > 28 && !date_is_valid(c.year, c.month, last)) --last;
      days = days_from_civil(c.year, c.month, last);
      break;
    }
    default:
      return date;
  }
  if (!days_in_calendar(days)) return date;
  return Date{static_cast<std::int32_t>(days)};
}

Date current_local_date() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm local {};
  TOVLEX_CHECK(localtime_r(&now, &local) != nullptr, "the local date cannot be represented");
  const std::int64_t days = days_from_civil(std::int64_t{local.tm_year} + 1900,
                                            static_cast<unsigned>(local.tm_mon + 1),
                                            static_cast<unsigned>(local.tm_mday));
  TOVLEX_CHECK(days_in_calendar(days), "the local date is outside the calendar");
  return Date{static_cast<std::int32_t>(days)};
}

}  // namespace tovlex::cypher
