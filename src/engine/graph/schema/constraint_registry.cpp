/*
 * Decides for each named constraint whether its declaration still stands, by looking at the stores
 * that hold declarations and not at the name registry itself. Relationship entries are checked
 * against the relationship stores. Node entries are checked against unique indexes, the declared
 * schema or the property type store, depending on their kind. The registry filter runs this test
 * on each entry and copies those that pass, so the graph is only read.
 */
#include "engine/graph/schema/constraint_registry.h"

#include <algorithm>
#include <set>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {
namespace {

// The label's required properties with its declared key.
std::set<std::string> registry_required_properties(const DirGraph& graph, const std::string& label) {
  std::set<std::string> out;
  if (!graph.schema_definition) return out;
  auto it = graph.schema_definition->node_schemas.find(label);
  if (it == graph.schema_definition->node_schemas.end()) return out;
  out.insert(it->second.required_fields.begin(), it->second.required_fields.end());
  // The key is required even when required_fields does not list it; the set absorbs it when it
  // does.
  if (it->second.primary_key) out.insert(*it->second.primary_key);
  return out;
}

bool registry_unique_exists(const DirGraph& graph, const NamedConstraint& entry) {
  // Both sides become sets, so order and repeats do not matter: an entry over (b, a) matches an
  // index over (a, b), but not one over (a) or (a, b, c).
  const std::set<std::string> wanted(entry.properties.begin(), entry.properties.end());
  auto matches = [&](const cypher::UniqueIndexKey& key) {
    return key.first == entry.node_type &&
           std::set<std::string>(key.second.begin(), key.second.end()) == wanted;
  };
  const cypher::ConstraintStores& stores = graph.constraint_stores();
  // A deferred load lists its unique constraints before their indexes are built.
  for (const auto& [key, index] : stores.unique_indexes)
    if (matches(key)) return true;
  return std::any_of(stores.unique_index_keys.begin(), stores.unique_index_keys.end(), matches);
}

// One property that is no longer required is enough to fail the entry.
bool registry_all_required(const DirGraph& graph, const NamedConstraint& entry) {
  const std::set<std::string> required = registry_required_properties(graph, entry.node_type);
  return std::all_of(entry.properties.begin(), entry.properties.end(),
                     [&](const std::string& p) { return required.contains(p); });
}

// Only the presence of a type constraint on each property is tested, not which value type it
// demands. A node type without constraints fails as soon as the entry has a property.
bool registry_all_typed(const PropertyTypeConstraints& types, const NamedConstraint& entry) {
  auto it = types.find(entry.node_type);
  return std::all_of(entry.properties.begin(), entry.properties.end(), [&](const std::string& p) {
    return it != types.end() && it->second.contains(p);
  });
}

}  // namespace

bool named_constraint_installed(const DirGraph& graph, const NamedConstraint& entry) {
  const cypher::ConstraintStores& stores = graph.constraint_stores();
  if (entry.entity == ConstraintEntity::Relationship) {
    switch (entry.kind) {
      case ConstraintKind::NotNull:
        return std::all_of(entry.properties.begin(), entry.properties.end(),
                           [&](const std::string& p) {
                             return stores.rel_ddl_not_null_constraints.contains(
                                 TypePropertyKey{entry.node_type, p});
                           });
      case ConstraintKind::PropertyType:
        return registry_all_typed(stores.rel_ddl_property_type_constraints, entry);
      // These two kinds have no relationship store to consult here, so such an entry counts as not
      // installed.
      case ConstraintKind::Unique:
      case ConstraintKind::NodeKey: return false;
    }
    return false;
  }
  switch (entry.kind) {
    case ConstraintKind::Unique: return registry_unique_exists(graph, entry);
    case ConstraintKind::NotNull: return registry_all_required(graph, entry);
    case ConstraintKind::NodeKey:
      // A node key is uniqueness plus presence: dropping either half makes the name stale, even
      // while the other half still stands.
      return registry_unique_exists(graph, entry) && registry_all_required(graph, entry);
    case ConstraintKind::PropertyType:
      return registry_all_typed(stores.ddl_property_type_constraints, entry);
  }
  return false;
}

std::map<std::string, NamedConstraint> named_constraints_installed(const DirGraph& graph) {
  std::map<std::string, NamedConstraint> out;
  for (const auto& [name, entry] : graph.constraint_stores().constraint_names)
    if (named_constraint_installed(graph, entry)) out.emplace(name, entry);
  return out;
}

}  // namespace tovlex
