#include "engine/datatypes/date_parse.h"

#include <fmt/format.h>

#include "engine/util/utf8.h"

namespace tovlex::cypher {

namespace {

constexpr std::int64_t kParseSecondsPerDay = 86400;
constexpr std::uint32_t kParseNanosPerSecond = 1'000'000'000;

// ---- numbers -------------------------------------------------------------------------------

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Digits only (at least one), with an upper bound on the value; a value above the bound fails.
std::optional<std::uint64_t> parse_digits(std::string_view s, std::uint64_t max) noexcept {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// A signed 32-bit integer: an optional "+" or "-", then digits.
std::optional<std::int32_t> parse_i32(std::string_view s) noexcept {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const auto v = parse_digits(s, negative ? 2147483648ULL : 2147483647ULL);
  if (!v) return std::nullopt;
  return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(*v))
                  : static_cast<std::int32_t>(*v);
}

// An unsigned 32-bit integer: an optional "+", then digits.
std::optional<std::uint32_t> parse_u32(std::string_view s) noexcept {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const auto v = parse_digits(s, 4294967295ULL);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// A cursor over a date-time text for the fixed-layout readers below.
struct Cursor {
  std::string_view s;
  std::size_t pos = 0;

  bool at_end() const noexcept { return pos == s.size(); }
  bool eat(char c) noexcept {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Between `min` and `max` digits, as many as there are.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max) noexcept {
    std::int64_t v = 0;
    std::size_t n = 0;
    while (n < max && pos < s.size() && is_digit(s[pos])) {
      v = v * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n < min) return std::nullopt;
    return v;
  }
  // "." and at least one digit; nine digits make the nanoseconds, further digits are read and
  // dropped. No dot gives zero.
  std::optional<std::uint32_t> fraction() noexcept {
    if (!eat('.')) return 0u;
    std::uint32_t nanos = 0;
    std::size_t n = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    return nanos;
  }
};

// A wall-clock reading: date, time of day and, for RFC 3339 texts, the offset east of UTC.
struct WallClock {
  std::int64_t days = 0;
  std::uint32_t seconds = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset_seconds = 0;
};

// Builds the time of day; a second of 60 is a leap second, kept as the last second of the
// minute with a nanosecond count of one second or more.
std::optional<WallClock> make_wall_clock(std::int64_t year, std::int64_t month, std::int64_t day,
                                         std::int64_t hour, std::int64_t minute,
                                         std::int64_t second, std::uint32_t nanos) {
  if (!date_is_valid(year, month, day)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  WallClock w;
  w.days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  if (second == 60) {
    second = 59;
    nanos += kParseNanosPerSecond;
  }
  w.seconds = static_cast<std::uint32_t>(hour * 3600 + minute * 60 + second);
  w.nanos = nanos;
  return w;
}

// RFC 3339: "YYYY-MM-DD", "T" (or "t" or a blank), "HH:MM:SS", an optional fraction, then "Z"
// (or "z") or a numeric offset "+HH:MM" / "-HH:MM".
std::optional<WallClock> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  const auto year = c.digits(4, 4);
  if (!year || !c.eat('-')) return std::nullopt;
  const auto month = c.digits(2, 2);
  if (!month || !c.eat('-')) return std::nullopt;
  const auto day = c.digits(2, 2);
  if (!day) return std::nullopt;
  if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  const auto hour = c.digits(2, 2);
  if (!hour || !c.eat(':')) return std::nullopt;
  const auto minute = c.digits(2, 2);
  if (!minute || !c.eat(':')) return std::nullopt;
  const auto second = c.digits(2, 2);
  if (!second) return std::nullopt;
  const auto nanos = c.fraction();
  if (!nanos) return std::nullopt;
  std::int32_t offset = 0;
  if (c.eat('Z') || c.eat('z')) {
    offset = 0;
  } else {
    int sign;
    if (c.eat('+')) {
      sign = 1;
    } else if (c.eat('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    const auto oh = c.digits(2, 2);
    if (!oh || !c.eat(':')) return std::nullopt;
    const auto om = c.digits(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * static_cast<std::int32_t>(*oh * 3600 + *om * 60);
  }
  if (!c.at_end()) return std::nullopt;
  auto w = make_wall_clock(*year, *month, *day, *hour, *minute, *second, *nanos);
  if (w) w->offset_seconds = offset;
  return w;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]" or "YYYY-MM-DDTHH:MM", without an offset. Month, day and the
// time fields take one or two digits. An unsigned year has one to four digits; a year with a
// sign ("+12024", "-0044") has any number, which is how years past 9999 are written.
std::optional<WallClock> parse_local(std::string_view text) {
  Cursor c{text};
  std::int64_t year;
  if (c.eat('+') || c.eat('-')) {
    const bool negative = text[0] == '-';
    // Nine digits are plenty to tell an out-of-range year; more would only risk overflow.
    const auto v = c.digits(1, 9);
    if (!v || (c.pos < text.size() && is_digit(text[c.pos]))) return std::nullopt;
    year = negative ? -*v : *v;
  } else {
    const auto v = c.digits(1, 4);
    if (!v) return std::nullopt;
    year = *v;
  }
  if (!c.eat('-')) return std::nullopt;
  const auto month = c.digits(1, 2);
  if (!month || !c.eat('-')) return std::nullopt;
  const auto day = c.digits(1, 2);
  if (!day || !c.eat('T')) return std::nullopt;
  const auto hour = c.digits(1, 2);
  if (!hour || !c.eat(':')) return std::nullopt;
  const auto minute = c.digits(1, 2);
  if (!minute) return std::nullopt;
  std::int64_t second = 0;
  std::uint32_t nanos = 0;
  if (c.eat(':')) {
    const auto s = c.digits(1, 2);
    if (!s) return std::nullopt;
    const auto f = c.fraction();
    if (!f) return std::nullopt;
    second = *s;
    nanos = *f;
  }
  if (!c.at_end()) return std::nullopt;
  return make_wall_clock(year, *month, *day, *hour, *minute, second, nanos);
}

std::int64_t floor_quotient(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr std::int64_t kMinDays = days_from_civil(kMinDateYear, 1, 1);
constexpr std::int64_t kMaxDays = days_from_civil(kMaxDateYear, 12, 31);

// Subtracts the offset, carrying into the previous or next day; nothing when the UTC date
// leaves the calendar.
std::optional<Timestamp> to_utc(const WallClock& w) noexcept {
  const std::int64_t total = w.days * kParseSecondsPerDay + w.seconds - w.offset_seconds;
  const std::int64_t days = floor_quotient(total, kParseSecondsPerDay);
  if (days < kMinDays || days > kMaxDays) return std::nullopt;
  Timestamp out;
  out.date = Date{static_cast<std::int32_t>(days)};
  out.seconds = static_cast<std::uint32_t>(total - days * kParseSecondsPerDay);
  out.nanos = w.nanos;
  return out;
}

std::optional<Timestamp> local_datetime(std::string_view text) {
  if (auto w = parse_local(text)) return to_utc(*w);
  // A year of five or more digits needs a sign to be read as one.
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos && dash >= 5) {
    bool all_digits = true;
    for (std::size_t i = 0; i < dash; ++i) all_digits = all_digits && is_digit(text[i]);
    if (all_digits) {
      std::string signed_text;
      signed_text.reserve(text.size() + 1);
      signed_text.push_back('+');
      signed_text.append(text);
      if (auto w = parse_local(signed_text)) return to_utc(*w);
    }
  }
  return std::nullopt;
}

}  // namespace

bool date_is_valid(std::int64_t year, std::int64_t month, std::int64_t day) noexcept {
  if (year < kMinDateYear || year > kMaxDateYear || month < 1 || month > 12 || day < 1) {
    return false;
  }
  return day <= days_in_month(year, static_cast<unsigned>(month));
}

DateParseResult parse_date_string(std::string_view text) {
  // All Unicode white space around the text goes, not only blanks: a non-breaking space pasted
  // from a web page is as invisible to the user as a blank.
  const std::string_view trimmed = trim_unicode_white_space(text);
  std::string_view parts[3];
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dash = trimmed.find('-', start);
    if (count == 3) {
      return DateParseResult::failure(fmt::format(
          "Invalid date string '{}'. Expected: 'YYYY', 'YYYY-M', or 'YYYY-M-D'", text));
    }
    parts[count++] = trimmed.substr(start, dash == std::string_view::npos ? dash : dash - start);
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }

  const auto year = parse_i32(parts[0]);
  if (!year) {
    return DateParseResult::failure(
        fmt::format("Invalid year '{}' in date string '{}'", parts[0], text));
  }
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  if (count >= 2) {
    const auto m = parse_u32(parts[1]);
    if (!m) {
      return DateParseResult::failure(
          fmt::format("Invalid month '{}' in date string '{}'", parts[1], text));
    }
    month = *m;
  }
  if (count == 3) {
    const auto d = parse_u32(parts[2]);
    if (!d) {
      return DateParseResult::failure(
          fmt::format("Invalid day '{}' in date string '{}'", parts[2], text));
    }
    day = *d;
  }

  if (!date_is_valid(*year, month, day)) {
    switch (count) {
      case 1:
        return DateParseResult::failure(fmt::format("Invalid date: year {} out of range", *year));
      case 2:
        return DateParseResult::failure(
            fmt::format("Invalid date: {}-{} out of range", *year, month));
      default:
        return DateParseResult::failure(
            fmt::format("Invalid date: {}-{}-{} out of range", *year, month, day));
    }
  }
  ParsedDate out;
  out.date = Date{static_cast<std::int32_t>(days_from_civil(*year, month, day))};
  out.precision = count == 1 ? DatePrecision::Year
                  : count == 2 ? DatePrecision::Month
                               : DatePrecision::Day;
  return DateParseResult::success(out);
}

std::optional<Timestamp> parse_rfc3339_utc(std::string_view text) {
  if (auto w = parse_rfc3339(text)) return to_utc(*w);
  return std::nullopt;
}

std::optional<Timestamp> parse_datetime_utc(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (auto w = parse_rfc3339(trimmed)) return to_utc(*w);
  if (auto local = local_datetime(trimmed)) return local;
  if (trimmed.find('T') == std::string_view::npos) {
    const DateParseResult date = parse_date_string(trimmed);
    if (date) return Timestamp{date.date().date, 0, 0};
  }
  return std::nullopt;
}

}  // namespace tovlex::cypher
