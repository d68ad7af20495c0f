/*
 * Moves a date through a single month count, year times twelve plus month, and back to a day.
 */
#include "engine/datatypes/calendar_months.h"

#include <algorithm>

#include "engine/datatypes/civil.h"

namespace tovlex {

std::optional<Date> add_calendar_months(Date d, std::int64_t months) noexcept {
  if (months == 0) return d;
  // Far past the range either way: the month index below must not overflow.
  constexpr std::int64_t kFarMonths = std::int64_t{1} << 40;
  if (months > kFarMonths || months < -kFarMonths) return std::nullopt;
  const CivilDate c = civil_from_days(d.days);
  const std::int64_t index = c.year * 12 + (c.month - 1) + months;
  // Floor division, needed before year 0: index -1 gives year -1 and month -1 + 12 + 1 = 12.
  const std::int64_t year = index >= 0 ? index / 12 : -((-index + 11) / 12);
  const auto month = static_cast<unsigned>(index - year * 12 + 1);
  if (year < Date::kMinYear || year > Date::kMaxYear) return std::nullopt;
  const unsigned day = std::min(c.day, days_in_month(year, month));
  return Date::from_days(days_from_civil(year, month, day));
}

}  // namespace tovlex
