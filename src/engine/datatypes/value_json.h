// Value <-> JSON.
//
// value_to_json decides how a query value looks in JSON for the command line, the tool server,
// exports and stored documents; value_from_json turns JSON documents (blueprints, recipes,
// stored records, Python-side JSON) into values. JSON objects here are nlohmann::json objects,
// whose keys are unique and iterate in ascending byte order. Query parameters have their own
// reader with tagged forms; this is the plain mapping.
#pragma once

#include <cstddef>

#include <nlohmann/json_fwd.hpp>

namespace tovlex {

class Value;
struct NodeValue;
struct RelValue;

// How deeply arrays and objects may nest in a document given to value_from_json. Conversion
// recurses once per level, so a hostile document of a million nested arrays would otherwise
// exhaust the stack.
inline constexpr std::size_t kMaxJsonValueDepth = 128;

// Numbers keep their kind: UniqueId, NodeRef and node or relationship ids as unsigned integers,
// Int64 and Duration fields as signed integers, Float64 as a float (null when not finite).
// Dates and timestamps become strings, a Point {"latitude", "longitude"}, a Duration
// {"days", "months", "seconds"}. Never fails.
nlohmann::json value_to_json(const Value& v);

// {"id": id, "labels": [...], "properties": {...}}
nlohmann::json node_value_to_json(const NodeValue& n);

// {"end": end_id, "id": id, "properties": {...}, "start": start_id, "type": rel_type}; the
// incarnation is not written.
nlohmann::json relationship_value_to_json(const RelValue& r);

// null -> Null, boolean -> Boolean, signed integer -> Int64, unsigned integer -> Int64 up to
// 9223372036854775807 and Float64 beyond, float -> Float64, string -> String, array -> List,
// object -> Map. No special form is recognised: {"latitude": .., "longitude": ..} stays a Map
// and a date string stays a String. A document nested deeper than kMaxJsonValueDepth is
// refused with an invalid-argument error.
Value value_from_json(const nlohmann::json& j);

}  // namespace tovlex
