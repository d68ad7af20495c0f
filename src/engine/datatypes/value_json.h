// Value <-> JSON.
//
// value_to_json decides how a query value looks in JSON for the command line, the tool server,
// exports and stored documents; value_from_json turns JSON documents (blueprints, recipes,
// stored records, Python-side JSON) into values. JSON objects here are nlohmann::json objects,
// whose keys are unique and iterate in ascending byte order. Query parameters have their own
// reader with tagged forms; this is the plain mapping.
#pragma once

#include <cstddef>
#include <optional>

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

// A parsed JSON document as a value, for parse_json and the records loader: null -> Null,
// booleans, integers in the signed 64-bit range -> Int64, larger ones the nearest Float64, other
// numbers Float64 (Null when not finite, which a parsed text never holds), strings, arrays -> List, objects -> Map (sorted by key). No typed forms are
// recognised. Nothing when the document nests deeper than a stored value may
// (kMaxValueNesting levels, a scalar counting as one): the walk never goes further than one
// level past that limit, so a document of a million nested arrays cannot exhaust the stack.
std::optional<Value> json_to_value(const nlohmann::json& doc);
// The same, releasing the document as it goes (its strings are moved, not copied).
std::optional<Value> json_to_value(nlohmann::json&& doc);

// The nesting depth of a parsed document as json_to_value's result would have it (a scalar is
// 1, an empty array or object 1, a container one more than its deepest member), walked no
// further than limit + 1 levels: a deeper document reports limit + 1.
unsigned json_nesting_depth(const nlohmann::json& doc, unsigned limit);

}  // namespace tovlex
