// The binary operators + - * / % and string concatenation over Values.
//
// Combinations without a meaning give Null, not an error. The only failures are integer
// overflow, integer division or modulo by zero, overflow of a Duration component and a date
// difference too large for a Duration; each throws EngineError (CypherExecution) with the
// message the query reports, and no partial result exists. Dates and timestamps that leave the
// supported range (Date::kMinDays .. Date::kMaxDays) give Null. Durations are never normalised:
// a month shifts a date by 30 days, and seconds never roll over into days.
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

// "Integer overflow in {operation}: {left} {symbol} {right} is outside the 64-bit integer range"
std::string integer_overflow_message(std::string_view operation, std::int64_t left,
                                     std::string_view symbol, std::int64_t right);

}  // namespace tovlex
