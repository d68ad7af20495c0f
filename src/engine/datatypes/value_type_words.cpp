/*
 * Maps a value's tag to a fixed word; UniqueId and Int64 share one, as do NodeRef and Node, so the
 * word alone cannot tell those apart.
 */
#include "engine/datatypes/value_type_words.h"

namespace tovlex {

std::string_view value_type_display(const Value& value) noexcept {
  switch (value.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64: return "INTEGER";
    case ValueTag::Float64: return "FLOAT";
    case ValueTag::String: return "STRING";
    case ValueTag::Boolean: return "BOOLEAN";
    case ValueTag::DateTime: return "DATE";
    case ValueTag::Point: return "POINT";
    case ValueTag::Null: return "";
    case ValueTag::NodeRef:
    case ValueTag::Node: return "NODE";
    case ValueTag::Duration: return "DURATION";
    case ValueTag::Relationship: return "RELATIONSHIP";
    case ValueTag::Path: return "PATH";
    case ValueTag::List: return "LIST";
    case ValueTag::Map: return "MAP";
    case ValueTag::Timestamp: return "LOCAL DATETIME";
  }
  // Reached only by a tag without a case above; it keeps a return on each path.
  return "";
}

}  // namespace tovlex
