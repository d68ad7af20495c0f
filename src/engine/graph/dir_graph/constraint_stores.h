// The declared constraints of a graph and the unique indexes behind them.
//
// The graph object holds one ConstraintStores behind an Arc (DirGraph::constraints): copies of
// the graph share it and the first declaration or unique-index insert on either side copies it,
// so a snapshot never sees a later change and copying a graph stays cheap.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/index_layer.h"
#include "engine/formats/records/schema_records.h"

namespace tovlex::cypher {

// (label, properties in the order the constraint was declared with).
using UniqueIndexKey = std::pair<std::string, std::vector<std::string>>;
// Value tuple (one value per property, in the key's order) -> the one node holding it.
using UniqueIndex = absl::flat_hash_map<CompositeKey, std::uint32_t, IndexKeyHash>;

// Ordered maps: checks visit them in one order in every process, so the first violation
// reported never depends on hashing.
struct ConstraintStores {
  std::map<UniqueIndexKey, UniqueIndex> unique_indexes;
  // One (label, properties in declared order) per unique index, in creation order.
  std::vector<UniqueIndexKey> unique_index_keys;
  // Declared UNIQUE constraints: (label, properties sorted bytewise, each once).
  std::set<UniqueIndexKey> ddl_unique_constraints;
  std::set<TypePropertyKey> ddl_not_null_constraints;
  std::map<std::string, NamedConstraint> constraint_names;
  PropertyTypeConstraints ddl_property_type_constraints;
  std::set<TypePropertyKey> rel_ddl_not_null_constraints;
  PropertyTypeConstraints rel_ddl_property_type_constraints;

  // Nothing declared and no unique index.
  bool empty() const noexcept {
    return unique_indexes.empty() && unique_index_keys.empty() &&
           ddl_unique_constraints.empty() && ddl_not_null_constraints.empty() &&
           constraint_names.empty() && ddl_property_type_constraints.empty() &&
           rel_ddl_not_null_constraints.empty() && rel_ddl_property_type_constraints.empty();
  }
};

}  // namespace tovlex::cypher
