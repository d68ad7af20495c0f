// NumberRange: what a set of values holds, as far as the arithmetic of value_arith.h can tell
// whether it fails on them.
//
// A range covers values that are all numbers or Null: integers (Int64, and UniqueIds, which
// arithmetic reads as integers) within [int_min, int_max], and floats of any size. Null is always
// allowed, so a range with neither integers nor floats holds only Null. A set holding anything
// else (a string, a date, a list, ...) has no range.
//
// The operations give the range of the operator's results over every pair of operands drawn
// from the two ranges, or nothing when some pair may make the operator fail: an integer result
// outside the 64-bit range, or an integer division or modulo by zero. Every other pair of numbers
// or Nulls gives a value, never an error: a float result is never checked (it may be infinite or
// NaN), a float divided by zero is Null, and an operation with Null is Null.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/datatypes/value.h"

namespace tovlex {

struct NumberRange {
  bool has_int = false;
  std::int64_t int_min = 0;
  std::int64_t int_max = 0;
  bool has_float = false;

  // The range of one value: nothing for a value that is no number and not Null.
  static std::optional<NumberRange> of(const Value& v) noexcept;
  // Widens the range to hold `v` too; false, leaving it as it was, when `v` is no number and not
  // Null.
  bool add(const Value& v) noexcept;

  friend bool operator==(const NumberRange&, const NumberRange&) = default;
};

std::optional<NumberRange> range_add(const NumberRange& a, const NumberRange& b) noexcept;
std::optional<NumberRange> range_sub(const NumberRange& a, const NumberRange& b) noexcept;
std::optional<NumberRange> range_mul(const NumberRange& a, const NumberRange& b) noexcept;
std::optional<NumberRange> range_div(const NumberRange& a, const NumberRange& b) noexcept;
std::optional<NumberRange> range_mod(const NumberRange& a, const NumberRange& b) noexcept;
// Unary minus (negate_value of the evaluator): fails only on the smallest integer.
std::optional<NumberRange> range_negate(const NumberRange& a) noexcept;

}  // namespace tovlex
