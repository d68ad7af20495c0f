/*
 * Writes a value as its variant name followed by the payload in parentheses, with Null returned
 * early as the bare word.
 */
#include "engine/datatypes/value_debug.h"

#include <string>

#include "engine/datatypes/debug_quote.h"
#include "engine/datatypes/format.h"
#include "engine/datatypes/value_text.h"

namespace tovlex {

std::string value_debug_text(const Value& v) {
  if (v.is_null()) return "Null";
  std::string out(v.type_name());
  out += '(';
  switch (v.tag()) {
    case ValueTag::UniqueId: out += std::to_string(v.as_unique_id()); break;
    case ValueTag::Int64: out += std::to_string(v.as_int64()); break;
    case ValueTag::Float64: append_float_debug(out, v.as_float64()); break;
    case ValueTag::String: append_debug_quote(out, v.as_str()); break;
    case ValueTag::Boolean: out += v.as_bool() ? "true" : "false"; break;
    // Dates, points, containers and graph values have no branch of their own; the collection
    // formatter writes them, given this fixed date-time pattern.
    default: out += format_collection_value(v, "%Y-%m-%dT%H:%M:%S"); break;
  }
  out += ')';
  return out;
}

}  // namespace tovlex
