// Value equality and ordering as conditions see them.
//
// Storage equality (Value's operator==) keeps variants apart: Int64 1 and Float64 1.0 differ.
// Conditions need the looser rules users expect: numbers are equal by exact value across
// UniqueId, Int64 and Float64, a date equals a timestamp at its midnight, a text equals its
// one-element list text form, NaN equals nothing, and a comparison with a null is unknown.
// These functions hold those rules for every caller (filters, IN lists, Cypher comparisons,
// index lookups), so hashed and scanned answers agree.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex {

// A three-valued truth value; the numbers are fixed (a truth value travels as one byte).
enum class Truth : std::uint8_t { False = 0, True = 1, Unknown = 2 };

constexpr Truth truth_of(bool b) noexcept { return b ? Truth::True : Truth::False; }
constexpr Truth truth_not(Truth t) noexcept {
  return t == Truth::Unknown ? Truth::Unknown : (t == Truth::True ? Truth::False : Truth::True);
}

// AND and OR as conditions judge them: the right part is decided (by calling `right`) only where
// the left one does not settle the answer, false for AND and true for OR; otherwise an unknown
// part makes the answer unknown.
template <class Right>
constexpr Truth truth_and(Truth left, Right&& right) {
  if (left == Truth::False) return Truth::False;
  const Truth r = right();
  if (r == Truth::False) return Truth::False;
  return left == Truth::Unknown || r == Truth::Unknown ? Truth::Unknown : Truth::True;
}
template <class Right>
constexpr Truth truth_or(Truth left, Right&& right) {
  if (left == Truth::True) return Truth::True;
  const Truth r = right();
  if (r == Truth::True) return Truth::True;
  return left == Truth::Unknown || r == Truth::Unknown ? Truth::Unknown : Truth::False;
}
constexpr Truth truth_xor(Truth left, Truth right) noexcept {
  if (left == Truth::Unknown || right == Truth::Unknown) return Truth::Unknown;
  return truth_of(left != right);
}

// The order of a left value relative to a right one, or no order at all.
enum class CompareOutcome : std::int8_t { Less = -1, Equal = 0, Greater = 1, Incomparable = 2 };

// Exact order of a float against an integer; no integer is ever rounded to a double. A NaN
// orders after every integer.
CompareOutcome compare_f64_with_u32(double x, std::uint32_t n) noexcept;
CompareOutcome compare_f64_with_i64(double x, std::int64_t n) noexcept;

// Whether a value is, or holds anywhere inside it, a float NaN (also in points and in the
// properties of nodes, relationships and paths).
bool value_contains_nan(const Value& v) noexcept;

// Text equality that also accepts either side written as a one-element list text: ["red"]
// equals red.
bool string_equals_listform(std::string_view a, std::string_view b) noexcept;
// The element of a one-element list text (at least 4 bytes, starting with [" and ending with
// "]), or nothing when `s` has another shape.
std::optional<std::string_view> list_text_inner(std::string_view s) noexcept;

// Two-valued equality with the coercions above; NaN is never equal, not even to itself.
bool value_equals_coerced(const Value& a, const Value& b) noexcept;

// Three-valued equality: Unknown when either side is Null; lists and maps member by member
// (a false member decides at once, an unknown one makes the result unknown).
Truth value_equals_ternary(const Value& a, const Value& b) noexcept;

// Three-valued membership of `v` in `list` (the IN rule over computed lists).
Truth value_equals_for_cypher(const Value& v, std::span<const Value> list) noexcept;

// Order of `a` relative to `b`: Null below everything (equal to Null); numbers exactly across
// the three number variants (a NaN is incomparable); texts byte-wise; false before true;
// dates and timestamps by calendar (a date equals a timestamp at its midnight); a text against
// a date or timestamp is read as one. Every other pairing is incomparable.
CompareOutcome value_compare(const Value& a, const Value& b) noexcept;

// Whole-text readers of the date forms conditions accept: "%Y-%m-%d", "%Y/%m/%d", "%d-%m-%Y"
// and "%m/%d/%Y", tried in this order. The timestamp reader first tries
// "%Y-%m-%dT%H:%M:%S", then the date forms at midnight.
std::optional<Date> parse_date_text(std::string_view text) noexcept;
std::optional<Timestamp> parse_timestamp_text(std::string_view text) noexcept;

}  // namespace tovlex
