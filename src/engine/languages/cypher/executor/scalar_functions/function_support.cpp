/*
 * Gives the function families one way to raise failures, check argument counts and read numbers or
 * text. The count checks look only at size(), so a wrong count is refused before these helpers
 * evaluate anything.
 */
#include "engine/languages/cypher/executor/scalar_functions/function_support.h"

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex::cypher {

void function_failure(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

void require_leading_argument(const FunctionArgs& args, std::string_view name) {
  if (args.size() == 0) function_failure(fmt::format("{}() requires at least one argument", name));
}

// Both bounds are inclusive; passing the same number twice demands an exact count.
void require_argument_count(const FunctionArgs& args, std::size_t min, std::size_t max,
                            std::string_view message) {
  if (args.size() < min || args.size() > max) function_failure(std::string(message));
}

std::optional<double> numeric_argument(const Value& v) noexcept {
  switch (v.tag()) {
    // Beyond 2^53 a double cannot hold every integer, so 9007199254740993 is read as
    // 9007199254740992.
    case ValueTag::Int64: return static_cast<double>(v.as_int64());
    case ValueTag::Float64: return v.as_float64();
    case ValueTag::UniqueId: return static_cast<double>(v.as_unique_id());
    default: return std::nullopt;
  }
}

std::string compact_string(const Value& v) { return v.to_cypher_string(); }

Value coerce_to_string_or_null(const Value& v) {
  // Null is passed on before the conversion, so it never turns into text.
  if (v.is_string() || v.is_null()) return v;
  return Value::string(compact_string(v));
}

}  // namespace tovlex::cypher
