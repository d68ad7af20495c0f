/*
 * Shifts dates inside the supported calendar and reads date-time text without applying its offset.
 * Both shifts report a result they cannot represent as an empty optional, which the temporal
 * functions turn into Null. The text reader leaves validation to parse_datetime_utc and only
 * removes the offset between two calls of it.
 */
#include "engine/languages/cypher/executor/scalar_functions/temporal_support.h"

#include <cmath>
#include <string>

#include "engine/datatypes/calendar_months.h"
#include "engine/datatypes/date_parse.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {

namespace {

constexpr std::int64_t kFirstDay = days_from_civil(kMinDateYear, 1, 1);
constexpr std::int64_t kLastDay = days_from_civil(kMaxDateYear, 12, 31);

bool is_digit_char(char c) noexcept { return c >= '0' && c <= '9'; }

// Length of a trailing "Z" or "+HH:MM"/"-HH:MM", or 0.
std::size_t offset_suffix_length(std::string_view s) noexcept {
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) return 1;
  // Six characters are the length of "+02:00". The colon test keeps the "-03-15" that ends a plain
  // date from being taken for an offset.
  if (s.size() < 6) return 0;
  const std::string_view t = s.substr(s.size() - 6);
  if ((t[0] == '+' || t[0] == '-') && is_digit_char(t[1]) && is_digit_char(t[2]) && t[3] == ':' &&
      is_digit_char(t[4]) && is_digit_char(t[5])) {
    return 6;
  }
  return 0;
}

}  // namespace

bool days_in_calendar(std::int64_t days) noexcept { return days >= kFirstDay && days <= kLastDay; }

// The upper bound is exclusive because 2^63 is a double but no Int64; -2^63 is both.
bool float_is_exact_int64(double v) noexcept {
  return std::isfinite(v) && std::trunc(v) == v && v >= -9223372036854775808.0 &&
         v < 9223372036854775808.0;
}

std::optional<Date> add_days_to_date(Date d, std::int64_t n) noexcept {
  std::int64_t days;
  // The calendar test also makes the narrowing below lossless.
  if (__builtin_add_overflow(static_cast<std::int64_t>(d.days), n, &days) ||
      !days_in_calendar(days)) {
    return std::nullopt;
  }
  return Date{static_cast<std::int32_t>(days)};
}

std::optional<Date> add_months_to_date(Date d, std::int64_t n) noexcept {
  if (n > 2147483647 || n < -2147483647) return std::nullopt;
  return add_calendar_months(d, n);
}

std::optional<Timestamp> parse_datetime_as_written(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  const std::size_t suffix = offset_suffix_length(trimmed);
  // Without an offset the UTC reading is the reading as written.
  if (suffix == 0) return parse_datetime_utc(trimmed);
  // Only a text that reads as a date-time with an offset loses its offset.
  if (!parse_datetime_utc(trimmed)) return std::nullopt;
  std::string local(trimmed.substr(0, trimmed.size() - suffix));
  // Index 10 is the separator after a ten-character date such as 2024-03-15.
  if (local.size() > 10 && (local[10] == 't' || local[10] == ' ')) local[10] = 'T';
  return parse_datetime_utc(local);
}

}  // namespace tovlex::cypher
