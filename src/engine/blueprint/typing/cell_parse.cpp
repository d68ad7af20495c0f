#include "engine/blueprint/typing/cell_parse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "engine/util/utf8.h"

namespace tovlex::typing {

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// An optional sign and decimal digits filling the whole text; overflow gives nothing.
std::optional<std::int64_t> parse_i64_text(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || !is_digit(text.front())) return std::nullopt;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

bool whole_in_i64(double d) noexcept {
  return std::isfinite(d) && d == std::trunc(d) && d >= -kTwoTo63 && d < kTwoTo63;
}

}  // namespace

std::string_view trim_cell(std::string_view text) noexcept {
  return trim_unicode_white_space(text);
}

namespace integer {

std::optional<std::int64_t> parse_integer_cell(std::string_view text) noexcept {
  text = trim_cell(text);
  if (text.empty()) return std::nullopt;
  if (std::optional<std::int64_t> v = parse_i64_text(text)) return v;
  std::optional<double> d = parse_float_text(text);
  if (d && whole_in_i64(*d)) return static_cast<std::int64_t>(*d);
  return std::nullopt;
}

}  // namespace integer

std::optional<Date> parse_datetime_cell(std::string_view text) noexcept {
  text = trim_cell(text);
  if (text.empty()) return std::nullopt;
  for (std::string_view pattern : {"%Y-%m-%d", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S"}) {
    if (std::optional<Timestamp> ts = parse_date_time_pattern(text, pattern)) return ts->date;
  }
  std::int64_t millis = 0;
  if (std::optional<std::int64_t> whole = parse_i64_text(text)) {
    millis = *whole;
  } else {
    std::optional<double> d = parse_float_text(text);
    if (!d) return std::nullopt;
    if (std::isnan(*d)) {
      millis = 0;
    } else if (*d >= kTwoTo63) {
      millis = std::numeric_limits<std::int64_t>::max();
    } else if (*d < -kTwoTo63) {
      millis = std::numeric_limits<std::int64_t>::min();
    } else {
      millis = static_cast<std::int64_t>(*d);
    }
  }
  constexpr std::int64_t kMillisPerDay = 86'400'000;
  std::int64_t days = millis / kMillisPerDay;
  if (millis % kMillisPerDay < 0) --days;
  return Date::from_days(days);
}

std::optional<bool> parse_bool_cell(std::string_view text) noexcept {
  text = trim_cell(text);
  if (text.size() > 5) return std::nullopt;
  const std::string lower = ascii_lower(text);
  if (lower == "true" || lower == "yes" || lower == "t" || lower == "y" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "f" || lower == "n" || lower == "0") return false;
  return std::nullopt;
}

}  // namespace tovlex::typing
