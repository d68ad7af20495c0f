// The binary operators + - * / % and string concatenation over Values.
//
// Combinations without a meaning give Null, not an error. The only failures are integer
// overflow, integer division or modulo by zero, overflow of a Duration component, a date
// difference too large for a Duration, a list or string past the collection safety limit and a
// list that would nest too deep (value_nesting.h); each throws EngineError (CypherExecution)
// with the message the query reports, and no partial result exists. Dates and timestamps that leave the
// supported range (Date::kMinDays .. Date::kMaxDays) give Null. Durations are never normalised:
// a date moves first by the months on the calendar (add_calendar_months: the day clamped to the
// month's length), then by the days, a timestamp then by the seconds; seconds never roll over
// into days of a date.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex {

Value value_add(const Value& left, const Value& right);
Value value_sub(const Value& left, const Value& right);
Value value_mul(const Value& left, const Value& right);
Value value_div(const Value& left, const Value& right);
Value value_mod(const Value& left, const Value& right);
// Null when either side is Null, else both sides' query-string texts joined.
Value value_concat(const Value& left, const Value& right);

// value_add for operands the caller gives up: a List on the left is extended in place (a list
// on the right adds its elements, anything else is added as one element), and a String on the
// left takes a String on the right in place, both with the buffer's amortised growth. A loop
// that keeps adding to one value (reduce(s = [], x IN l | s + [x])) so does constant work per
// step instead of copying the whole value. Every other pair gives value_add's result.
Value value_add_owned(Value left, Value right);

// The collection safety limit: no list or string built while a statement runs may pass
// 256 MiB, a list item counted at 32 bytes.
inline constexpr std::uint64_t kCollectionSafetyBytes = 268'435'456;
inline constexpr std::uint64_t kCollectionItemBytes = 32;
inline constexpr std::uint64_t kCollectionSafetyItems = kCollectionSafetyBytes / kCollectionItemBytes;

// Throws EngineError (CypherExecution) "{what} would build a string of {} bytes, exceeding the
// 256 MiB collection safety limit" when `bytes` is past the limit.
void check_built_string_size(std::uint64_t bytes, std::string_view what);
// Throws "{what} would materialize {} items ({} bytes), exceeding the 256 MiB collection
// safety limit" when `items` is past the limit.
void check_built_list_size(std::uint64_t items, std::string_view what);
// Throws when a list of `items` strings holding `text_bytes` bytes together is past the limit
// (its items at kCollectionItemBytes each plus their text): the item message above, or "{what}
// would materialize {} items holding {} bytes of text, exceeding the 256 MiB collection safety
// limit".
void check_built_text_list_size(std::uint64_t items, std::uint64_t text_bytes,
                                std::string_view what);

// "Integer overflow in {operation}: {left} {symbol} {right} is outside the 64-bit integer range"
std::string integer_overflow_message(std::string_view operation, std::int64_t left,
                                     std::string_view symbol, std::int64_t right);

}  // namespace tovlex
