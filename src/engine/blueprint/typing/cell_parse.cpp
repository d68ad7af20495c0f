#include "engine/blueprint/typing/cell_parse.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>

#include "engine/datatypes/date_parse.h"
#include "engine/util/utf8.h"

namespace tovlex::typing {

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }


// Below this magnitude a number is no plausible instant in milliseconds: compact dates
// (20240305), bare years and Unix seconds would all land in the first days of 1970.
constexpr double kMinEpochMillis = 1e11;

// The text without a trailing UTC designator or offset ("Z", "+01:00", "-0530", "+01") after
// a time of day, or nothing when it has none.
std::optional<std::string_view> without_zone(std::string_view text) noexcept {
  if (text.size() < 2) return std::nullopt;
  if (text.back() == 'Z' || text.back() == 'z') return text.substr(0, text.size() - 1);
  for (std::size_t len : {6u, 5u, 3u}) {
    if (text.size() <= len) continue;
    const std::string_view zone = text.substr(text.size() - len);
    if (zone[0] != '+' && zone[0] != '-') continue;
    bool ok = true;
    for (std::size_t k = 1; k < zone.size(); ++k) {
      const bool colon = len == 6 && k == 3;
      if (colon ? zone[k] != ':' : !is_digit(zone[k])) ok = false;
    }
    if (ok) return text.substr(0, text.size() - len);
  }
  return std::nullopt;
}

// A date with a time of day, its seconds optional and with or without a fraction, after a
// space or a "T": what spreadsheets and the XLSX reader write ("2024-03-05T14:30:00.500").
std::optional<Timestamp> parse_date_and_time(std::string_view text) noexcept {
  for (std::string_view pattern : {"%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f",
                                   "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M"}) {
    if (std::optional<Timestamp> ts = parse_date_time_pattern(text, pattern)) return ts;
  }
  return std::nullopt;
}

constexpr std::int64_t kMillisPerDay = 86'400'000;

// An integer, or else a float (saturated to the signed 64-bit range), of milliseconds since
// 1970-01-01T00:00:00Z; nothing below 10^11 in magnitude (see parse_datetime_cell).
std::optional<std::int64_t> epoch_millis(std::string_view text) noexcept {
  if (std::optional<std::int64_t> whole = parse_i64_text(text)) {
    if (static_cast<double>(*whole) > -kMinEpochMillis &&
        static_cast<double>(*whole) < kMinEpochMillis)
      return std::nullopt;
    return *whole;
  }
  std::optional<double> d = parse_float_text(text);
  if (!d || !std::isfinite(*d) || (*d > -kMinEpochMillis && *d < kMinEpochMillis))
    return std::nullopt;
  if (*d >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (*d < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(*d);
}

}  // namespace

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

namespace integer {

// A decimal number read exactly: its significant digits and the power of ten they are scaled
// by, so that whole-valued texts such as "0012.500e1" give 125 without rounding through a
// double, and "1e19" is refused instead of saturating.
std::optional<std::int64_t> parse_integer_cell(std::string_view text) noexcept {
  text = trim_cell(text);
  if (text.empty()) return std::nullopt;
  if (std::optional<std::int64_t> v = parse_i64_text(text)) return v;
  std::size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  // Significant digits (leading zeros dropped) and the count of fraction digits among them.
  char digits[24];
  std::size_t n = 0;
  std::int64_t scale = 0;
  bool any_digit = false;
  bool point = false;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
      continue;
    }
    if (!is_digit(c)) break;
    any_digit = true;
    if (point) --scale;
    if (n == 0 && c == '0') continue;
    if (n < sizeof digits) {
      digits[n++] = c;
    } else if (c != '0') {
      overflow = true;  // more than 24 significant digits: never a 64-bit whole number
    } else {
      ++scale;  // a zero past the kept digits: counted as a power of ten
    }
  }
  if (!any_digit) return std::nullopt;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return std::nullopt;
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    std::int64_t exp = 0;
    for (; i < text.size(); ++i) {
      if (!is_digit(text[i])) return std::nullopt;
      // Past a billion the answer no longer changes (nothing, or 0 for a zero mantissa).
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
    scale += exp_negative ? -exp : exp;
  }
  if (n == 0) return 0;  // a zero mantissa, whatever its exponent
  if (overflow) return std::nullopt;
  while (n > 0 && digits[n - 1] == '0') {
    --n;
    ++scale;
  }
  if (scale < 0) return std::nullopt;  // a fraction remains
  if (static_cast<std::int64_t>(n) + scale > 19) return std::nullopt;
  unsigned __int128 value = 0;
  for (std::size_t k = 0; k < n; ++k) value = value * 10 + static_cast<unsigned>(digits[k] - '0');
  for (std::int64_t k = 0; k < scale; ++k) value *= 10;
  const unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  if (value > limit) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(-static_cast<std::int64_t>(value - 1) - 1);
  return static_cast<std::int64_t>(value);
}

}  // namespace integer

std::optional<Date> parse_datetime_cell(std::string_view text) noexcept {
  text = trim_cell(text);
  if (text.empty()) return std::nullopt;
  if (std::optional<Timestamp> ts = parse_date_time_pattern(text, "%Y-%m-%d")) return ts->date;
  if (std::optional<Timestamp> ts = parse_date_and_time(text)) return ts->date;
  // A date and time with a zone ("2024-03-05T12:34:56Z") names the calendar date written.
  if (std::optional<std::string_view> local = without_zone(text)) {
    if (std::optional<Timestamp> ts = parse_date_and_time(*local)) return ts->date;
  }
  std::optional<std::int64_t> millis = epoch_millis(text);
  if (!millis) return std::nullopt;
  std::int64_t days = *millis / kMillisPerDay;
  if (*millis % kMillisPerDay < 0) --days;
  if (days < Date::kMinDays || days > Date::kMaxDays) return std::nullopt;
  return Date::from_days(days);
}

std::optional<Timestamp> parse_timestamp_cell(std::string_view text) noexcept {
  text = trim_cell(text);
  if (text.empty()) return std::nullopt;
  // RFC 3339 with a zone (brought to UTC), a local date-time with a "T", or a date alone.
  if (std::optional<Timestamp> ts = cypher::parse_datetime_utc(text)) return ts;
  if (std::optional<Timestamp> ts = parse_date_and_time(text)) return ts;
  if (std::optional<std::string_view> local = without_zone(text)) {
    if (std::optional<Timestamp> ts = parse_date_and_time(*local)) return ts;
  }
  std::optional<std::int64_t> millis = epoch_millis(text);
  if (!millis) return std::nullopt;
  std::int64_t days = *millis / kMillisPerDay;
  std::int64_t rest = *millis % kMillisPerDay;
  if (rest < 0) {
    --days;
    rest += kMillisPerDay;
  }
  std::optional<Date> date = Date::from_days(days);
  if (!date) return std::nullopt;
  return Timestamp{*date, static_cast<std::uint32_t>(rest / 1000),
                   static_cast<std::uint32_t>(rest % 1000) * 1'000'000u};
}

std::optional<Timestamp> parse_local_date_time_cell(std::string_view text) noexcept {
  return parse_date_and_time(trim_cell(text));
}

std::optional<bool> parse_bool_cell(std::string_view text) noexcept {
  text = trim_cell(text);
  if (text.size() > 5) return std::nullopt;
  char buffer[5];
  for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = ascii_lower(text[i]);
  const std::string_view lower(buffer, text.size());
  if (lower == "true" || lower == "yes" || lower == "t" || lower == "y" || lower == "1") return true;
  if (lower == "false" || lower == "no" || lower == "f" || lower == "n" || lower == "0") return false;
  return std::nullopt;
}

}  // namespace tovlex::typing
