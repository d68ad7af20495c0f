// Helpers shared by the scalar function families: failures, argument-count checks and the
// reading of numeric arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/scalar_functions/function_args.h"

namespace tovlex::cypher {

// Ends the call with `message` as the query's execution failure.
[[noreturn]] void function_failure(std::string message);

// A function that reads its first argument only: fails with "{name}() requires at least one
// argument" when there is none.
void require_leading_argument(const FunctionArgs& args, std::string_view name);

// Fails with `message` unless the call has between `min` and `max` arguments.
void require_argument_count(const FunctionArgs& args, std::size_t min, std::size_t max,
                            std::string_view message);

// The number a numeric argument stands for: Int64 by the usual conversion, Float64 as is,
// UniqueId as its unsigned 32-bit number; nothing for every other value, Null included.
std::optional<double> numeric_argument(const Value& v) noexcept;

// The text argument of the string functions: a String unchanged, Null stays Null, any other
// value its compact string form.
Value coerce_to_string_or_null(const Value& v);

// The compact string form of a value (toString and the text coercion of the string functions).
std::string compact_string(const Value& v);

}  // namespace tovlex::cypher
