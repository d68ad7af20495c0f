// A constraint snapshot of a whole graph: one pass over the live nodes and relationships that
// records the UNIQUE/NODE KEY key groups and the NOT NULL / PROPERTY TYPE violations present.
// The batches that change stored data without the per-write checks (log replay, the rewrite of
// legacy endpoint references at load) take one before and one after and compare them with
// verify_constraints_after_batch. Works the same on every storage backend.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/formats/records/schema_records.h"
#include "engine/languages/cypher/executor/schema/constraint_verification.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// What one node type must satisfy.
struct ConstraintSpec {
  std::vector<std::vector<std::string>> key_lists;  // UNIQUE / NODE KEY properties, then ["id"]
  std::vector<std::string> required;                // NOT NULL properties
  std::vector<std::pair<std::string, PropertyType>> property_types;
};

using NameSet = std::set<std::string, std::less<>>;
using ConstraintSpecMap = std::map<std::string, ConstraintSpec, std::less<>>;

// The specification of every node type with a declared constraint, or of the types in `types`
// only when given: the unique keys in key order, a key on ["id"] for a type whose declared
// primary key is exactly "id", the NOT NULL properties and the PROPERTY TYPE constraints.
ConstraintSpecMap constraint_spec_of(const DirGraph& g, const NameSet* types = nullptr);

// One pass over the live nodes (types without a specification skipped) and one over the live
// relationships, checked against their connection type's NOT NULL and PROPERTY TYPE
// constraints; with `connection_types`, relationships of other types are passed over. A
// provisional endpoint node is exempt from NOT NULL, and NOT NULL on "type" is never reported.
// Only reads the graph.
ViolationSnapshot scan_constraint_snapshot(const DirGraph& g, const ConstraintSpecMap& spec,
                                           const NameSet* connection_types = nullptr);

// scan_constraint_snapshot over the whole graph's declared constraints.
ViolationSnapshot build_constraint_snapshot(const DirGraph& g);

}  // namespace tovlex::cypher
