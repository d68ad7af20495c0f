/*
 * Answers questions about a node type from the graph's registered shapes, constraint stores and
 * declared schema, without reading any node. Each lookup reports an absent declaration as an empty
 * result. Uniqueness is searched in two sources in turn, and property lists are brought to one
 * sorted form before they are compared.
 */
#include "engine/graph/schema/declared_lookups.h"

#include <algorithm>

#include "engine/formats/records/column_records.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/schema_keys.h"

namespace tovlex {

std::string table_property_key(std::string_view node_type, std::string_view property) {
  std::string key(node_type);
  key += kTypePropertySeparator;
  key += property;
  return key;
}

std::optional<PropertyShape> lookup_table_property_shape(const DirGraph& graph,
                                                         std::string_view node_type,
                                                         std::string_view property) {
  // With no shapes registered, this returns before a key string is built.
  if (graph.property_shapes.empty()) return std::nullopt;
  auto it = graph.property_shapes.find(table_property_key(node_type, property));
  if (it == graph.property_shapes.end()) return std::nullopt;
  return it->second;
}

namespace {

// Sorting must come first, because std::unique removes only adjacent repeats: (b, a, b) becomes
// (a, b).
std::vector<std::string> sorted_set(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> find_unique_constraint(
    const DirGraph& graph, std::string_view node_type, std::vector<std::string> properties) {
  std::vector<std::string> wanted = sorted_set(std::move(properties));
  const auto& ddl = graph.constraint_stores().ddl_unique_constraints;
  // The match is returned in its declared property order, not the caller's: asking for (b, a) can
  // yield (a, b). Constraints in this store win over the schema's keys.
  for (const auto& [label, props] : ddl)
    if (label == node_type && sorted_set(props) == wanted) return props;
  // The schema's primary keys (but id) and unique tuples are uniqueness constraints too.
  const SchemaDefinition* declared =
      graph.schema_definition ? &*graph.schema_definition : nullptr;
  for (const auto& [label, props] : schema::uniqueness_keys(declared))
    if (label == node_type && sorted_set(props) == wanted) return props;
  return std::nullopt;
}

std::vector<std::string> declared_constraints_of_type(const DirGraph& graph,
                                                      std::string_view node_type) {
  std::vector<std::string> out;
  if (!graph.schema_definition) return out;
  auto it = graph.schema_definition->node_schemas.find(std::string(node_type));
  if (it == graph.schema_definition->node_schemas.end()) return out;
  for (const std::string& name : it->second.required_fields) out.push_back(name);
  // The search keeps a key that is also a required field from appearing twice: required (a, b)
  // with key b stays (a, b), with key c it becomes (a, b, c).
  if (const auto& key = it->second.primary_key;
      key && std::find(out.begin(), out.end(), *key) == out.end())
    out.push_back(*key);
  return out;
}

}  // namespace tovlex
