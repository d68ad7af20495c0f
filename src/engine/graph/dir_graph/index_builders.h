// Builders of the secondary node indexes, and the per-type rebuilds made of them.
//
// Every secondary index is derived data: a builder reads the current value of one property (or
// several) of every node of one type, in type-index order, and stores a brand-new single-level
// layer under its key, replacing the previous one. Snapshots that still hold the old layer keep
// it unchanged. A property named like the type's id or title field reads the node's id or title.
// A type without nodes, or a property no node holds, gives an empty index whose key is still
// stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/constraint_stores.h"
#include "engine/graph/dir_graph/index_layer.h"

namespace tovlex {

class DirGraph;

// (type, properties in declared order) -> the value tuples of the constraint and their first node.
using UniqueIndexMap = std::map<cypher::UniqueIndexKey, cypher::UniqueIndex>;

// The name a property resolves to through the type's id and title field aliases ("id", "title"
// or the name itself) and its key, registered in the graph's interner.
std::pair<std::string, InternedKey> intern_property_name(DirGraph& g, std::string_view type,
                                                         std::string_view property);

// The node's value of a resolved property name: its title for "title", its id for "id", else the
// stored property; none when the node lacks it.
std::optional<Value> node_value_for(const DirGraph& g, std::uint32_t node,
                                    std::string_view resolved, InternedKey key);

// The refusal of an index keyed by `label` when the name is only a secondary label and never a
// node type (such an index would never be consulted: property indexes are keyed by primary
// type); none otherwise.
std::optional<std::string> index_label_refusal(const DirGraph& g, std::string_view label);

// Equality index of (type, property): every value held (Null included) -> its nodes. Returns the
// number of distinct values.
std::uint64_t build_property_index(DirGraph& g, std::string_view type, std::string_view property);
// Range index of (type, property), ordered by value. Returns the number of distinct values.
std::uint64_t build_range_index(DirGraph& g, std::string_view type, std::string_view property);
// Composite index stored under (type, names sorted): tuples in sorted-name order, a missing value
// entered as Null; a node whose tuple is all Null is left out. Returns the number of tuples.
std::uint64_t build_composite_index(DirGraph& g, std::string_view type,
                                    std::span<const std::string> properties);

struct UniqueBuild {
  cypher::UniqueIndex set;
  // Nodes whose tuple repeats one held by an earlier node (three holders count 2).
  std::uint64_t duplicates = 0;
  // The first repeated tuple met.
  std::optional<CompositeKey> sample;
};
// The value tuples of (type, properties) and the first node holding each; nodes lacking a value,
// or holding Null, for any of the properties take no part. Stores nothing.
UniqueBuild build_unique_index(DirGraph& g, std::string_view type,
                               std::span<const std::string> properties);

// Rebuilds every equality, range and composite index of the type and, when `unique` is given,
// every unique set of the type stored there.
void rebuild_type_indexes(DirGraph& g, std::string_view type, UniqueIndexMap* unique);

// Rebuilds the unique sets of the given types.
void rebuild_unique_indexes(DirGraph& g, const std::set<std::string, std::less<>>& types,
                            UniqueIndexMap& unique);

// The deferred build of declared indexes. A graph loaded with its index rebuild deferred carries
// the keys of its declared property, composite and range indexes (DirGraph::declared_indexes)
// without their layers: the build is owed until the first operation that writes the graph or
// works on its indexes. Reads never run it: they scan where the index would have answered, which
// gives the same rows.

// Builds every declared index and empties the declared lists: the index maps are the record
// from here on. The caller has cleared index_build_pending.
void build_deferred_indexes(DirGraph& g);

// The test that opens every write and index operation: when the build is owed, clears the flag
// and runs it, on the writable graph, exactly once. Returns whether it ran.
bool ensure_deferred_indexes(DirGraph& g);

}  // namespace tovlex
