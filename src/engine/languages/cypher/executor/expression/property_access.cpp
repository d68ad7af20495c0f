/*
 * Turns a field name into a value for whatever a row binds to a variable. `row_property` tries the
 * row's binding kinds in a fixed order and hands the name to the reader for the kind it found;
 * graph records are read under a pin, or through a separate reader for plain disk rows. The
 * statement's relationship identity travels along to tell a live relationship from a slot that has
 * changed hands, and its presence decides whether collected nodes and relationships are looked up
 * afresh. The other functions read fields of points, map-like text and scanned columns.
 */
#include "engine/languages/cypher/executor/expression/property_access.h"

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/node_view_reader.h"
#include "engine/languages/cypher/executor/expression/bound_values.h"
#include "engine/languages/cypher/executor/hinted_bindings.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/node_reads.h"
#include "engine/languages/cypher/executor/relationship_reads.h"
#include "engine/languages/cypher/executor/value_coercion.h"
#include "engine/util/utf8.h"
// Last: its cypher::Truth alias (an optional bool) would change the meaning of the plain
// `Truth` that relationship_reads.h declares its filters with.
#include "engine/languages/cypher/executor/cypher_executor.h"

namespace tovlex::cypher {

namespace {

// The field of an existing node. Aliases are looked at only when some type declares one, which
// spares the common graph the type-name lookup.
Value node_view_property(const DirGraph& graph, const NodeView& view, std::string_view name) {
  if (graph.id_field_aliases->empty() && graph.title_field_aliases->empty()) {
    return node_builtin_property(view, name, InternedKey::from_name(name), graph);
  }
  return node_property_with_aliases(view, name, graph);
}

// The first colon of a map-text entry that lies outside quotes and brackets.
std::optional<std::size_t> top_level_colon(std::string_view entry) noexcept {
  // In `'a:b': 1` the colon at index 2 is quoted, so 5 is returned; in `{c: 1}: 2` the colon at
  // index 2 sits at depth 1, so the answer is 6.
  char quote = 0;
  std::int64_t depth = 0;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const char c = entry[i];
    // Inside quotes only the same quote character matters, so an apostrophe within double quotes
    // closes nothing. `entry[i - 1]` stays in range because an open quote implies an earlier
    // character.
    if (quote != 0) {
      if (c == quote && entry[i - 1] != '\\') quote = 0;
      continue;
    }
    switch (c) {
      case '\'':
      case '"': quote = c; break;
      case '(': case '[': case '{': ++depth; break;
      case ')': case ']': case '}': --depth; break;
      case ':':
        if (depth == 0) return i;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace

Value bound_node_property(const DirGraph& graph, std::uint32_t node, std::string_view name) {
  // A disk node that is just its slot's row is read without a record of the graph's.
  if (graph.backend.as_disk() != nullptr) {
    // When the slot has no plain view, control falls through to the pinned read below. The field
    // is turned into a value while the local reader is still alive.
    NodeViewReader reader(graph.backend);
    if (const std::optional<NodeView> view = reader.plain_view(node))
      return node_view_property(graph, *view, name);
  }
  // On a disk graph the view's record is a pinned copy: keep the pin while reading it.
  const PinGuard pin = graph.backend.pin_reads();
  const std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return Value::null();
  return node_view_property(graph, *view, name);
}

Value bound_relationship_property(const DirGraph& graph, const RelationshipIdentity* identity,
                                  const EdgeBinding& binding, std::string_view name) {
  // This has to precede the slot read: a slot taken over by another relationship holds a valid
  // record, whose properties would otherwise be reported for the matched one.
  if (!relationship_incarnation_is_current(identity, binding)) return Value::null();
  const PinGuard pin = graph.backend.pin_reads();
  const EdgeData* record = graph.backend.edge_record(binding.edge);
  const auto ends = graph.backend.edge_endpoints(binding.edge);
  if (record == nullptr || !ends) return Value::null();
  // The end nodes come from the slot's endpoints and the type from the record, so one lookup can
  // answer both stored and built-in names. `data` borrows the record, which is why the reference
  // is used up before the pin is released.
  EdgeRef rel;
  rel.edge = binding.edge;
  rel.source = ends->first;
  rel.target = ends->second;
  rel.connection_type = record->connection_type;
  rel.data = record;
  return relationship_property_by_name(graph, rel, record->properties, name);
}

Value path_binding_property(const PathBinding& path, std::string_view name) noexcept {
  if (path.relationship_list) return Value::null();
  if (name == "length" || name == "hops") return Value::int64(static_cast<std::int64_t>(path.hops));
  return Value::null();
}

Value point_field(const Value& value, std::string_view name) noexcept {
  if (!value.is_point()) return Value::null();
  const Point p = value.as_point();
  if (name == "x" || name == "lon" || name == "lng" || name == "long" || name == "longitude") {
    return Value::float64(p.lon);
  }
  if (name == "y" || name == "lat" || name == "latitude") return Value::float64(p.lat);
  return Value::null();
}

Value relationship_value_property(const DirGraph& graph, const RelValue& rel,
                                  std::string_view name) {
  // A stored null counts as missing: a null `type` entry gives way to the built-in type name,
  // while a non-null one hides it.
  if (const Value* v = rel.properties->get(name); v != nullptr && !v->is_null()) return *v;
  EdgeRef ref;
  ref.edge = rel.id;
  ref.source = rel.start_id;
  ref.target = rel.end_id;
  return relationship_builtin_property(graph, ref, rel.rel_type, name);
}

std::optional<Value> json_text_property(std::string_view text, std::string_view name) {
  const std::string_view t = trim_unicode_white_space(text);
  // The length is tested first because `front` and `back` need a non-empty text and `size - 2`
  // would wrap around on a shorter one.
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return std::nullopt;
  const std::string_view inner = trim_unicode_white_space(t.substr(1, t.size() - 2));
  if (inner.empty()) return std::nullopt;
  for (const std::string_view entry : executor::split_top_level(inner)) {
    const std::optional<std::size_t> colon = top_level_colon(entry);
    // An entry without a colon ends the search, but only once it is reached: `{a: 1, b}` still
    // answers `a`, while any name not found before `b` gets nothing.
    if (!colon) return std::nullopt;
    const Value key = executor::parse_list_element(entry.substr(0, *colon));
    if (key.is_string() && key.as_str() == name) {
      return executor::parse_list_element(entry.substr(*colon + 1));
    }
  }
  return std::nullopt;
}

RelValue current_relationship_value(const DirGraph& graph, const RelationshipIdentity* identity,
                                    const RelValue& rel) {
  // Without an identity or an incarnation there is nothing to check the value against, so it stays
  // as collected.
  if (identity == nullptr || !rel.incarnation) return rel;
  if (relationship_incarnation_is_current(identity, rel)) {
    if (std::optional<RelValue> live = relationship_value_for_slot(graph, rel.id, rel.incarnation))
      return std::move(*live);
  }
  // Also reached when the incarnation is current but the slot yields no value. The shared empty
  // map keeps `properties` dereferenceable for `relationship_value_property`, so the end nodes can
  // still be read from the detached value.
  return RelValue(rel.id, rel.start_id, rel.end_id, std::string(), PropMap::empty_shared(),
                  rel.incarnation);
}

Value row_property(const DirGraph& graph, const RelationshipIdentity* identity,
                   const ResultRow& row, std::string_view variable, std::string_view property) {
  std::uint32_t node = 0;
  // Once the name is found as a node the search is over, even if that node is gone and the answer
  // is null.
  if (node_binding_into(row, variable, node)) return bound_node_property(graph, node, property);
  if (const EdgeBinding* edge = row.edge_binding(variable)) {
    return bound_relationship_property(graph, identity, *edge, property);
  }
  if (const PathBinding* path = row.path_binding(variable)) {
    return path_binding_property(*path, property);
  }
  if (const Value* value = row.projected_value(variable)) {
    // In a write statement node and relationship values are read as they are now (a SET may
    // have come after they were collected); the statement's freed node slots are not reused
    // before it ends, and a relationship value carries its incarnation.
    if (identity != nullptr && value->is_node() && !value->as_node().virtual_node)
      return bound_node_property(graph, value->as_node().id, property);
    // The value is refreshed before its field is read, so a property set after collection is seen
    // and a deleted relationship shows no stored properties.
    if (identity != nullptr && value->is_relationship())
      return relationship_value_property(
          graph, current_relationship_value(graph, identity, value->as_rel()), property);
    // Virtual nodes end up here even in a write statement, as do all values when `identity` is
    // null: the field comes from the collected value, not from a fresh look at its slot.
    return value_field_of(graph, *value, property);
  }
  return Value::null();
}

Value scan_column_value(ColumnSourceKind kind, InternedKey key, const NodeView& node,
                        std::string_view type_name) {
  // Id and Title never look at the stored property, so the column read is skipped and an absent
  // reference is passed on in its place.
  const bool reads_stored = kind != ColumnSourceKind::Id && kind != ColumnSourceKind::Title;
  return scan_column_value(kind, reads_stored ? node.property_ref(key) : ValueRef::absent(), node,
                           type_name);
}

Value scan_column_value(ColumnSourceKind kind, const ValueRef& stored, const NodeView& node,
                        std::string_view type_name) {
  // Name and Type prefer a stored property over the built-in answer: a node with a stored value
  // under the key shows that value, and one without shows its title or type name.
  switch (kind) {
    case ColumnSourceKind::Id: return node.id();
    case ColumnSourceKind::Title: return node.title();
    case ColumnSourceKind::Property: return stored.to_value();
    case ColumnSourceKind::Name:
      if (stored) return *stored;
      return node.title();
    case ColumnSourceKind::Type:
      if (stored) return *stored;
      return Value::string(type_name);
  }
  return Value::null();
}

// Passing `identity()` through is what makes the same row lookup read live values in a write
// statement and collected ones in a read-only statement.
Value CypherExecutor::evaluate_property_access(std::string_view variable,
                                               std::string_view property,
                                               const ResultRow& row) const {
  return row_property(graph(), identity(), row, variable, property);
}

}  // namespace tovlex::cypher
