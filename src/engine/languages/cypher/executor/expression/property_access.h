// variable.property: reading a named field from whatever a row binds to a variable.
//
// The row's bindings are searched node first, then relationship, path and projected value; the
// first kind that holds the name decides. Nothing here fails: an unbound variable, a node or
// relationship that is gone, a missing property and a field that does not apply all read as
// null. A projected value's field is read as any evaluated value's is (value_field_of): an
// integer or a list gives null, a date or a date-time its fields, a map its entry.
//
// The field readers shared with the evaluator's access on computed values (points,
// relationship values, map-like text) and with column scans live here too.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/node_view.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

class RelationshipIdentity;

// `variable.property` for `row` (the whole lookup behind CypherExecutor::evaluate_property_access).
// `identity` is the statement's relationship identity, null on read-only executions.
Value row_property(const DirGraph& graph, const RelationshipIdentity* identity,
                   const ResultRow& row, std::string_view variable, std::string_view property);

// A field of the node at `node`: null for an index that holds no node; the type's id and title
// aliases read the id and title; then the built-in id and title, stored properties, the type
// under "type", "label" and "node_type", the title under "name", and the type's spatial keys.
Value bound_node_property(const DirGraph& graph, std::uint32_t node, std::string_view name);

// A field of a matched relationship: null once the relationship is no longer the one that was
// matched (deleted, or its slot taken over, in this statement); else its stored non-null
// property, else its built-in field (id, type, connection_type, start/start_id, end/end_id).
Value bound_relationship_property(const DirGraph& graph, const RelationshipIdentity* identity,
                                  const EdgeBinding& binding, std::string_view name);

// A field of a path binding: the hop count under "length" and "hops"; null for anything else
// and for every name on the relationship list of a variable-length pattern.
Value path_binding_property(const PathBinding& path, std::string_view name) noexcept;

// A relationship value as it is now, inside a write statement (`identity` set): the live
// relationship while the value's incarnation is current, its detached form (index and end nodes,
// no type, no properties) once it was deleted or its slot moved on. A value without an incarnation,
// or any value outside a write statement, is returned as it is.
RelValue current_relationship_value(const DirGraph& graph, const RelationshipIdentity* identity,
                                    const RelValue& rel);

// A coordinate of a Point: the longitude under "x", "lon", "lng", "long" and "longitude", the
// latitude under "y", "lat" and "latitude" (exact, case-sensitive names). Null for any other
// name and for anything that is not a Point.
Value point_field(const Value& value, std::string_view name) noexcept;

// A field of a relationship value: its stored non-null property, else the built-in field taken
// from the value itself (its index, type name and end nodes, whose ids are read from `graph`).
Value relationship_value_property(const DirGraph& graph, const RelValue& rel,
                                  std::string_view name);

// The value of key `name` in map-like text such as {name: 'Ann', age: 3} or a JSON object:
// nothing when the text is not braced, is empty between the braces, has an entry without a
// key, or does not hold the key. Keys may be quoted or bare; the first matching entry wins.
std::optional<Value> json_text_property(std::string_view text, std::string_view name);

// How a column scan reads one name of a node.
enum class ColumnSourceKind : std::uint8_t { Id, Title, Property, Name, Type };

// One field of a scanned node (`node` locates its record, column store and row): the id, the
// title, the stored property `key`, the stored property else the title (Name), or the stored
// property else the node's type name (Type).
Value scan_column_value(ColumnSourceKind kind, InternedKey key, const NodeView& node,
                        std::string_view type_name);
// The same with the stored property `stored` already read (absent when the node has none; not
// read for Id and Title).
Value scan_column_value(ColumnSourceKind kind, const ValueRef& stored, const NodeView& node,
                        std::string_view type_name);

}  // namespace tovlex::cypher
