#include "engine/datatypes/number_range.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

namespace tovlex {

namespace {

using Wide = __int128;

constexpr Wide kIntMin = std::numeric_limits<std::int64_t>::min();
constexpr Wide kIntMax = std::numeric_limits<std::int64_t>::max();

// A float meets a number on the other side: value_arith computes such pairs in floats.
bool float_result(const NumberRange& a, const NumberRange& b) noexcept {
  return (a.has_float && (b.has_int || b.has_float)) || (a.has_int && b.has_float);
}

bool holds(const NumberRange& r, std::int64_t v) noexcept {
  return r.has_int && r.int_min <= v && v <= r.int_max;
}

// The integer part of a result from the corner values an operation takes its extremes at;
// nothing when one of them leaves the 64-bit range.
std::optional<NumberRange> from_corners(std::initializer_list<Wide> corners, bool has_float) {
  const auto [lo, hi] = std::minmax_element(corners.begin(), corners.end());
  if (*lo < kIntMin || *hi > kIntMax) return std::nullopt;
  NumberRange out;
  out.has_int = true;
  out.int_min = static_cast<std::int64_t>(*lo);
  out.int_max = static_cast<std::int64_t>(*hi);
  out.has_float = has_float;
  return out;
}

NumberRange floats_only(bool has_float) noexcept {
  NumberRange out;
  out.has_float = has_float;
  return out;
}

// Integer division and modulo fail on a zero divisor, and on the smallest integer divided by -1.
bool division_may_fail(const NumberRange& a, const NumberRange& b) noexcept {
  return holds(b, 0) || (holds(a, std::numeric_limits<std::int64_t>::min()) && holds(b, -1));
}

}  // namespace

std::optional<NumberRange> NumberRange::of(const Value& v) noexcept {
  NumberRange out;
  if (!out.add(v)) return std::nullopt;
  return out;
}

bool NumberRange::add(const Value& v) noexcept {
  std::int64_t i = 0;
  if (v.is_int64()) {
    i = v.as_int64();
  } else if (v.is_unique_id()) {
    i = static_cast<std::int64_t>(v.as_unique_id());
  } else if (v.is_float64()) {
    has_float = true;
    return true;
  } else {
    return v.is_null();
  }
  if (!has_int) {
    has_int = true;
    int_min = int_max = i;
  } else {
    int_min = std::min(int_min, i);
    int_max = std::max(int_max, i);
  }
  return true;
}

std::optional<NumberRange> range_add(const NumberRange& a, const NumberRange& b) noexcept {
  const bool f = float_result(a, b);
  if (!a.has_int || !b.has_int) return floats_only(f);
  return from_corners({Wide(a.int_min) + b.int_min, Wide(a.int_max) + b.int_max}, f);
}

std::optional<NumberRange> range_sub(const NumberRange& a, const NumberRange& b) noexcept {
  const bool f = float_result(a, b);
  if (!a.has_int || !b.has_int) return floats_only(f);
  return from_corners({Wide(a.int_min) - b.int_max, Wide(a.int_max) - b.int_min}, f);
}

std::optional<NumberRange> range_mul(const NumberRange& a, const NumberRange& b) noexcept {
  const bool f = float_result(a, b);
  if (!a.has_int || !b.has_int) return floats_only(f);
  return from_corners({Wide(a.int_min) * b.int_min, Wide(a.int_min) * b.int_max,
                       Wide(a.int_max) * b.int_min, Wide(a.int_max) * b.int_max},
                      f);
}

std::optional<NumberRange> range_div(const NumberRange& a, const NumberRange& b) noexcept {
  const bool f = float_result(a, b);
  if (!a.has_int || !b.has_int) return floats_only(f);
  if (division_may_fail(a, b)) return std::nullopt;
  // The divisor keeps one sign, so the truncated quotient is monotone in each operand and takes
  // its extremes at the corners.
  return from_corners({Wide(a.int_min) / b.int_min, Wide(a.int_min) / b.int_max,
                       Wide(a.int_max) / b.int_min, Wide(a.int_max) / b.int_max},
                      f);
}

std::optional<NumberRange> range_mod(const NumberRange& a, const NumberRange& b) noexcept {
  const bool f = float_result(a, b);
  if (!a.has_int || !b.has_int) return floats_only(f);
  if (division_may_fail(a, b)) return std::nullopt;
  // The remainder takes the dividend's sign and is smaller in size than the largest divisor.
  const Wide bound = std::max(-Wide(b.int_min), Wide(b.int_max)) - 1;
  const Wide lo = a.int_min >= 0 ? 0 : std::max(Wide(a.int_min), -bound);
  const Wide hi = a.int_max <= 0 ? 0 : std::min(Wide(a.int_max), bound);
  return from_corners({lo, hi}, f);
}

std::optional<NumberRange> range_negate(const NumberRange& a) noexcept {
  if (!a.has_int) return a;
  if (a.int_min == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  NumberRange out = a;
  out.int_min = -a.int_max;
  out.int_max = -a.int_min;
  return out;
}

}  // namespace tovlex
