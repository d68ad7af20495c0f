// Calendar months on dates: the one rule by which the date operators and the temporal
// functions move a date by months (a year is twelve of them).
#pragma once

#include <cstdint>
#include <optional>

#include "engine/datatypes/value.h"

namespace tovlex {

// The date `months` calendar months after `d` (before it when negative), the day of the month
// kept, or clamped to the last day of the target month when that month is shorter: 2024-01-31
// plus one month is 2024-02-29, 2024-02-29 plus twelve is 2025-02-28. Nothing when the result
// leaves the supported range (Date::kMinDays .. Date::kMaxDays).
std::optional<Date> add_calendar_months(Date d, std::int64_t months) noexcept;

}  // namespace tovlex
