/*
 * Turns text into a double or a Timestamp and gives nothing unless the whole text matches. The
 * float reader strips the sign itself, leaves the digits to from_chars and turns to strtod for
 * magnitudes out of range. The pattern reader walks the pattern once while cutting matched
 * characters off the front of a view, gathers the fields in 64-bit locals, and checks ranges only
 * once the pattern is used up.
 */
#include "engine/datatypes/text_numbers.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "engine/util/utf8.h"

namespace tovlex::typing {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads min..max digits; nothing when fewer than `min` are there.
std::optional<std::int64_t> take_number(std::string_view& s, std::size_t max_digits) noexcept {
  // At least one digit is needed and at most max_digits are taken: "2024" with a limit of 2 gives
  // 20 and leaves "24". On failure `s` is untouched.
  std::size_t n = 0;
  std::int64_t v = 0;
  while (n < s.size() && n < max_digits && is_digit(s[n])) {
    if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + (s[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

}  // namespace

std::optional<double> parse_float_text(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // from_chars accepts a minus of its own, so without this test "+-5" would be read as a number.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  // The reader below would also take "nan(...)" with a payload, which no table or literal
  // means as a number: only the bare word is not-a-number.
  if (text.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Comes before the look at `ec`: an out-of-range number still reports where its characters end,
  // so "1e999" passes here and "1e999x" does not.
  if (ptr != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow saturates to an infinity, underflow to zero, as a float reader does.
    std::string copy(text);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<Timestamp> parse_date_time_pattern(std::string_view text,
                                                 std::string_view pattern) noexcept {
  std::int64_t year = 0;
  std::int64_t month = 1;
  std::int64_t day = 1;
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  std::int64_t nanos = 0;
  bool have_year = false;
  std::string_view s = text;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char p = pattern[i];
    if (p == ' ') {
      s = trim_unicode_white_space_left(s);
      continue;
    }
    // A '%' that ends the pattern has no specifier after it and is matched as a literal.
    if (p != '%' || i + 1 >= pattern.size()) {
      if (s.empty() || s.front() != p) return std::nullopt;
      s.remove_prefix(1);
      continue;
    }
    const char spec = pattern[++i];
    if (spec == '.' && i + 1 < pattern.size() && pattern[i + 1] == 'f') {
      ++i;
      if (!s.empty() && s.front() == '.') {
        s.remove_prefix(1);
        std::size_t n = 0;
        std::int64_t frac = 0;
        while (n < s.size() && is_digit(s[n])) {
          if (n < 9) frac = frac * 10 + (s[n] - '0');
          ++n;
        }
        if (n == 0) return std::nullopt;
        // Scales to nanoseconds: ".25" gives 25 with n = 2, and seven more factors of ten make
        // 250000000.
        for (std::size_t k = n; k < 9; ++k) frac *= 10;
        nanos = frac;
        s.remove_prefix(n);
      }
      continue;
    }
    s = trim_unicode_white_space_left(s);
    std::optional<std::int64_t> v;
    switch (spec) {
      case 'Y':
        if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
          const bool negative = s.front() == '-';
          s.remove_prefix(1);
          v = take_number(s, 18);
          if (v && negative) v = -*v;
        } else {
          // Without a sign the year stops at four digits, which lets "%Y%m%d" split "20240131"
          // into 2024, 1 and 31.
          v = take_number(s, 4);
        }
        if (!v) return std::nullopt;
        year = *v;
        have_year = true;
        continue;
      case 'm': v = take_number(s, 2); if (!v) return std::nullopt; month = *v; continue;
      case 'd': v = take_number(s, 2); if (!v) return std::nullopt; day = *v; continue;
      case 'H': v = take_number(s, 2); if (!v) return std::nullopt; hour = *v; continue;
      case 'M': v = take_number(s, 2); if (!v) return std::nullopt; minute = *v; continue;
      case 'S': v = take_number(s, 2); if (!v) return std::nullopt; second = *v; continue;
      default: return std::nullopt;  // a pattern this reader does not know matches nothing
    }
  }
  if (!s.empty() || !have_year) return std::nullopt;
  // Must precede the cast to 32 bits below, since a signed year can have 18 digits.
  if (year < std::numeric_limits<std::int32_t>::min() || year > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  // No lower bound is needed for hour, minute and second, because take_number never gives a
  // negative number.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::optional<Date> date = Date::from_civil(static_cast<std::int32_t>(year),
                                              static_cast<unsigned>(month),
                                              static_cast<unsigned>(day));
  if (!date) return std::nullopt;
  // 23:59:60.5 becomes second 86399 of the day with 1500000000 nanoseconds, which still fits 32
  // bits.
  if (second == 60) {
    second = 59;
    nanos += 1'000'000'000;
  }
  return Timestamp{*date, static_cast<std::uint32_t>(hour * 3600 + minute * 60 + second),
                   static_cast<std::uint32_t>(nanos)};
}

}  // namespace tovlex::typing
