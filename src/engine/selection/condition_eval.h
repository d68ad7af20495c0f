// Condition maps evaluated over lists of nodes: the step behind every where()-style filter.
//
// An evaluation decides per call whether an index can answer part of the conditions (the type
// index, a composite equality index, a property equality index, a range index) and otherwise
// scans, reading each node's values and testing them with condition_matches. Every path gives
// the same survivors; only their order differs (a scan keeps the input order, an index path
// does not promise one).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/filter_condition.h"
#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"

namespace tovlex {

class DirGraph;
class ColumnStore;

// A node and one value per requested name (none: the node lacks it, or is gone).
struct PropertyRow {
  std::uint32_t node = 0;
  std::vector<std::optional<Value>> values;
};

// A composite index of a type that covers some equality conditions; `exact` when it covers
// exactly their names.
struct CompositeIndexMatch {
  std::string node_type;
  std::vector<std::string> properties;  // in the index's own order
  bool exact = false;
};

// Whether some node type records a stored property named `type`: a condition on "type" then
// reads that property where a node holds it (the node type only where it does not), so the type
// index cannot answer it alone.
bool type_property_stored(const DirGraph& graph);

// The nodes of `nodes` that satisfy every condition. Nodes that no longer resolve are dropped.
std::vector<std::uint32_t> evaluate_conditions(const DirGraph& graph,
                                               std::vector<std::uint32_t> nodes,
                                               const ConditionMap& conditions);

// The scan's test of one condition map, node after node: each property name is resolved through
// the node type's id and title aliases once per type, not once per node. The conditions and the
// cache (holding their patterns) must outlive it.
class ConditionScanner {
 public:
  ConditionScanner(const DirGraph& graph, const ConditionMap& conditions, const RegexCache& cache);
  // Whether the node resolves and satisfies every condition (a missing property satisfies only
  // the null tests).
  bool matches(std::uint32_t node);

 private:
  struct Field {
    enum class Kind : std::uint8_t { Id, Title, Property } kind = Kind::Property;
    InternedKey key;
    // A property name every node answers when it stores none (the node type under "type",
    // the title under "name", a spatial key): read as Cypher reads it where nothing is stored.
    std::optional<std::string> alias;
  };
  struct TypeFields {
    InternedKey type;
    std::vector<Field> fields;  // one per condition
    // The slots of the property fields in the column store they were last looked up in.
    const ColumnStore* store = nullptr;
    std::vector<std::optional<std::uint16_t>> slots;
  };
  TypeFields& fields_of(InternedKey type);

  const DirGraph& graph_;
  const ConditionMap& conditions_;
  const RegexCache& cache_;
  std::vector<TypeFields> by_type_;
};

// Whether one node satisfies every condition, by reading its values (the scan's own test). The
// cache must hold the conditions' patterns. A node that does not resolve satisfies nothing.
bool node_matches_conditions(const DirGraph& graph, std::uint32_t node,
                             const ConditionMap& conditions, const RegexCache& cache);

// Whether the node exists and satisfies every condition of at least one set, tried in order;
// an empty set is satisfied by every existing node, no set by none.
bool node_matches_any_set(const DirGraph& graph, std::span<const ConditionMap> sets,
                          const RegexCache& cache, std::uint32_t node);

// One row per node, in order: each name read as a query reads n.name, through the type's id and
// title aliases.
std::vector<PropertyRow> node_property_rows(const DirGraph& graph,
                                            std::span<const std::uint32_t> nodes,
                                            std::span<const std::string> names);

// The first composite index of `node_type` whose properties are all among `names` (exact when
// they are the same set). Indexes are tried in the order of their sorted property lists.
std::optional<CompositeIndexMatch> find_composite_index(const DirGraph& graph,
                                                        std::string_view node_type,
                                                        std::span<const std::string> names);

}  // namespace tovlex
