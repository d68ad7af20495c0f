#include "engine/datatypes/format.h"

#include "engine/datatypes/civil.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "engine/util/clock.h"
#include "engine/util/error.h"

namespace tovlex {
namespace {

// Large enough for any double with two decimals in fixed notation (309 integer digits, the
// point, two decimals and a sign) and for any shortest scientific form.
constexpr std::size_t kFloatBuffer = 512;

std::string_view to_chars_view(char* buf, double v, std::chars_format fmt) {
  auto res = std::to_chars(buf, buf + kFloatBuffer, v, fmt);
  TOVLEX_CHECK(res.ec == std::errc(), "float conversion must fit its buffer");
  return {buf, static_cast<std::size_t>(res.ptr - buf)};
}

std::string_view to_chars_view(char* buf, float v, std::chars_format fmt) {
  auto res = std::to_chars(buf, buf + kFloatBuffer, v, fmt);
  TOVLEX_CHECK(res.ec == std::errc(), "float conversion must fit its buffer");
  return {buf, static_cast<std::size_t>(res.ptr - buf)};
}

std::string_view to_chars_view(char* buf, double v, std::chars_format fmt, int precision) {
  auto res = std::to_chars(buf, buf + kFloatBuffer, v, fmt, precision);
  TOVLEX_CHECK(res.ec == std::errc(), "float conversion must fit its buffer");
  return {buf, static_cast<std::size_t>(res.ptr - buf)};
}

// NaN, inf and -inf; false for finite values. The sign of a NaN is never shown.
bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Appends a scientific text from std::to_chars ("1.5e-07", "1e+16") with its exponent
// rewritten: leading zeros dropped, the plus sign kept only when asked.
void append_scientific(std::string& out, std::string_view sci, bool plus_sign) {
  const auto e = sci.find('e');
  TOVLEX_CHECK(e != std::string_view::npos && e + 2 < sci.size(),
               "scientific float text must carry a signed exponent");
  out.append(sci.substr(0, e + 1));
  const char sign = sci[e + 1];
  if (sign == '-' || plus_sign) out += sign;
  std::string_view digits = sci.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
}

// Appends the shortest round-trip digits of a finite value in positional notation. The digits
// come from the shortest scientific form ("-1.2345e+16"), then are laid out around the point
// with zeros filled in. std::to_chars in fixed notation is not used for this: for large values
// it prefers the exact integer when that is no longer (1e23 would come out as
// 99999999999999991611392 rather than 1 followed by 23 zeros).
// Returns whether a fraction part was written.
template <class Float>
bool append_positional(std::string& out, Float v) {
  char buf[kFloatBuffer];
  const std::string_view sci = to_chars_view(buf, v, std::chars_format::scientific);
  const auto e = sci.find('e');
  TOVLEX_CHECK(e != std::string_view::npos, "scientific float text must carry an exponent");
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  char digits[32];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.' && n < sizeof digits) digits[n++] = c;
  }
  int exp10 = 0;
  const char* exp_begin = sci.data() + e + 1;
  if (*exp_begin == '+') ++exp_begin;  // from_chars takes a '-' but no '+'
  std::from_chars(exp_begin, sci.data() + sci.size(), exp10);

  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out.append(digits, n);
    return true;
  }
  const auto int_digits = static_cast<std::size_t>(exp10) + 1;
  if (n <= int_digits) {
    out.append(digits, n);
    out.append(int_digits - n, '0');
    return false;
  }
  out.append(digits, int_digits);
  out += '.';
  out.append(digits + int_digits, n - int_digits);
  return true;
}

// Positional shortest text with ".0" added when it has no fraction.
void append_positional_with_decimal(std::string& out, double v) {
  if (!append_positional(out, v)) out += ".0";
}

void append_two_digits(std::string& out, std::uint64_t v) {
  if (v < 10) out += '0';
  append_uint(out, v);
}

// Four digits (zero-padded) for years 0 to 9999; otherwise an explicit sign and at least four.
void append_year(std::string& out, std::int64_t year) {
  if (year < 0 || year > 9999) out += year < 0 ? '-' : '+';
  const std::uint64_t magnitude =
      year < 0 ? static_cast<std::uint64_t>(-(year + 1)) + 1 : static_cast<std::uint64_t>(year);
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude);
  for (auto len = res.ptr - buf; len < 4; ++len) out += '0';
  out.append(buf, res.ptr);
}

void append_civil_date(std::string& out, std::int64_t days) {
  const CivilDate d = civil_from_days(days);
  append_year(out, d.year);
  out += '-';
  append_two_digits(out, d.month);
  out += '-';
  append_two_digits(out, d.day);
}

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// The fraction of a second: nothing for zero, else '.' and 3, 6 or 9 digits.
void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  unsigned digits = 9;
  std::uint32_t value = nanos;
  if (nanos % 1'000'000 == 0) {
    digits = 3;
    value = nanos / 1'000'000;
  } else if (nanos % 1'000 == 0) {
    digits = 6;
    value = nanos / 1'000;
  }
  char buf[10];
  for (unsigned i = digits; i > 0; --i) {
    buf[i - 1] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out += '.';
  out.append(buf, digits);
}

// Splits a time of day into the shown second (60 for a leap second) and the shown fraction.
struct ShownTime {
  std::uint32_t hours;
  std::uint32_t minutes;
  std::uint32_t seconds;
  std::uint32_t nanos;
};

ShownTime shown_time(std::uint32_t seconds, std::uint32_t nanos) {
  ShownTime t{seconds / 3600, (seconds / 60) % 60, seconds % 60, nanos};
  if (nanos >= kNanosPerSecond) {
    t.seconds += 1;
    t.nanos = nanos % kNanosPerSecond;
  }
  return t;
}

}  // namespace

// ---- floats ---------------------------------------------------------------------------------

void append_float_shortest(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  append_positional(out, v);
}

std::string format_float_shortest(double v) {
  std::string out;
  append_float_shortest(out, v);
  return out;
}

void append_float32_shortest(std::string& out, float v) {
  if (append_non_finite(out, v)) return;
  append_positional(out, v);
}

std::string format_float32_shortest(float v) {
  std::string out;
  append_float32_shortest(out, v);
  return out;
}

void append_float_two_decimals(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  char buf[kFloatBuffer];
  out.append(to_chars_view(buf, v, std::chars_format::fixed, 2));
}

std::string format_float_two_decimals(double v) {
  std::string out;
  append_float_two_decimals(out, v);
  return out;
}

void append_float_cypher(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  if (v == std::trunc(v)) {
    append_positional_with_decimal(out, v);
    return;
  }
  append_float_shortest(out, v);
}

std::string format_float_cypher(double v) {
  std::string out;
  append_float_cypher(out, v);
  return out;
}

void append_float_json(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const double mag = std::fabs(v);
  if (mag == 0.0 || (mag >= 1e-5 && mag < 1e16)) {
    append_positional_with_decimal(out, v);
    return;
  }
  char buf[kFloatBuffer];
  append_scientific(out, to_chars_view(buf, v, std::chars_format::scientific), true);
}

std::string format_float_json(double v) {
  std::string out;
  append_float_json(out, v);
  return out;
}

std::string format_float_type_error(double v) {
  std::string s = format_float_json(v);
  if (const auto e = s.find("e+"); e != std::string::npos) s.erase(e + 1, 1);
  return s;
}

void append_float_debug(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  const double mag = std::fabs(v);
  if (mag == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
    append_positional_with_decimal(out, v);
    return;
  }
  char buf[kFloatBuffer];
  append_scientific(out, to_chars_view(buf, v, std::chars_format::scientific), false);
}

std::string format_float_debug(double v) {
  std::string out;
  append_float_debug(out, v);
  return out;
}

void append_float_frame_scientific(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  char buf[kFloatBuffer];
  append_scientific(out, to_chars_view(buf, v, std::chars_format::scientific, 2), false);
}

std::string format_float_frame_scientific(double v) {
  std::string out;
  append_float_frame_scientific(out, v);
  return out;
}

// ---- integers -------------------------------------------------------------------------------

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// ---- dates and times ------------------------------------------------------------------------

void append_date(std::string& out, std::int32_t days) { append_civil_date(out, days); }

std::string format_date(std::int32_t days) {
  std::string out;
  append_date(out, days);
  return out;
}

void append_time_of_day(std::string& out, std::uint32_t seconds, std::uint32_t nanos) {
  const ShownTime t = shown_time(seconds, nanos);
  append_two_digits(out, t.hours);
  out += ':';
  append_two_digits(out, t.minutes);
  out += ':';
  append_two_digits(out, t.seconds);
  append_fraction(out, t.nanos);
}

void append_date_time(std::string& out, std::int32_t days, std::uint32_t seconds,
                      std::uint32_t nanos, char separator) {
  append_date(out, days);
  out += separator;
  append_time_of_day(out, seconds, nanos);
}

std::string format_date_time(std::int32_t days, std::uint32_t seconds, std::uint32_t nanos,
                             char separator) {
  std::string out;
  append_date_time(out, days, seconds, nanos, separator);
  return out;
}

void append_date_time_pattern(std::string& out, std::string_view pattern, std::int32_t days,
                              std::uint32_t seconds, std::uint32_t nanos) {
  const CivilDate d = civil_from_days(days);
  const ShownTime t = shown_time(seconds, nanos);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    const char directive = pattern[i + 1];
    switch (directive) {
      case 'Y': append_year(out, d.year); break;
      case 'm': append_two_digits(out, d.month); break;
      case 'd': append_two_digits(out, d.day); break;
      case 'H': append_two_digits(out, t.hours); break;
      case 'M': append_two_digits(out, t.minutes); break;
      case 'S': append_two_digits(out, t.seconds); break;
      case '%': out += '%'; break;
      case '.':
        if (i + 2 < pattern.size() && pattern[i + 2] == 'f') {
          append_fraction(out, t.nanos);
          i += 2;
          continue;
        }
        out += '%';
        continue;  // the '.' is copied on the next round
      default:
        out += '%';
        continue;  // unknown: copy the '%' and let the next round copy the letter
    }
    ++i;
  }
}

std::string format_date_time_pattern(std::string_view pattern, std::int32_t days,
                                     std::uint32_t seconds, std::uint32_t nanos) {
  std::string out;
  append_date_time_pattern(out, pattern, days, seconds, nanos);
  return out;
}

namespace {

// Floor division of a Unix time into days and the remainder within the day.
struct DaySplit {
  std::int64_t days;
  std::uint32_t seconds;
};

DaySplit split_unix_seconds(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  return {days, static_cast<std::uint32_t>(rem)};
}

}  // namespace

std::string format_rfc3339_utc_z(std::int64_t unix_seconds) {
  const DaySplit s = split_unix_seconds(unix_seconds);
  std::string out;
  append_civil_date(out, s.days);
  out += 'T';
  append_time_of_day(out, s.seconds, 0);
  out += 'Z';
  return out;
}

std::string lock_owner_timestamp() {
  return format_rfc3339_utc_z(utc_instant(utc_now()).unix_seconds);
}

std::string format_rfc3339_utc_offset(std::int64_t unix_nanos) {
  std::int64_t secs = unix_nanos / kNanosPerSecond;
  std::int64_t nanos = unix_nanos % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    secs -= 1;
  }
  const DaySplit s = split_unix_seconds(secs);
  std::string out;
  append_civil_date(out, s.days);
  out += 'T';
  append_time_of_day(out, s.seconds, static_cast<std::uint32_t>(nanos));
  out += "+00:00";
  return out;
}

}  // namespace tovlex
