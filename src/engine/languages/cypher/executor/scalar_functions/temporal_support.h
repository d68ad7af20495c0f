// Calendar arithmetic of the temporal functions, on the calendar of the date readers (years
// -262143 to 262142, proleptic Gregorian).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex::cypher {

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept {
  return a - floor_div(a, b) * b;
}

// Whether a day number lies inside the calendar.
bool days_in_calendar(std::int64_t days) noexcept;

// A float that is finite, whole and inside the Int64 range.
bool float_is_exact_int64(double v) noexcept;

// `n` days later (earlier for negative n); nothing outside the calendar.
std::optional<Date> add_days_to_date(Date d, std::int64_t n) noexcept;
// `n` months later, the day clamped to the last day of the target month (2020-01-31 plus one
// month is 2020-02-29); nothing when |n| exceeds 2^31 - 1 or the result leaves the calendar.
std::optional<Date> add_months_to_date(Date d, std::int64_t n) noexcept;

// A date-time text read as written: the date and time of day of the text, an offset dropped
// without conversion. Accepts exactly the texts parse_datetime_utc accepts.
std::optional<Timestamp> parse_datetime_as_written(std::string_view text);

}  // namespace tovlex::cypher
