// Carrying embedding stores from one graph to another by the entities they describe.
//
// Vectors belong to nodes, not to the node indexes one graph gave them. A node vector follows
// the node of the same type and id in the other graph; a graph rebuilt from its sources, where
// ids may have changed, can also match a node by its `chunk_hash` text when that text is unique
// in both graphs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/algorithms/vector/skipped_keys.h"

namespace tovlex {

class DirGraph;

namespace embedding {

// The carry key: the node property whose text pairs a node of a rebuilt graph with the node of
// the old graph it stands for, when their ids differ. Only a non-empty String counts.
inline constexpr std::string_view kCarryKeyProperty = "chunk_hash";

// One carry-key text of a node type: the node that carries it, or ambiguous when two or more do.
struct CarryKeyHit {
  std::uint32_t node = 0;
  bool ambiguous = false;
};
using CarryKeyIndex = std::unordered_map<std::string, CarryKeyHit>;

// The carry-key texts of the nodes of `type` (none for an unknown type), read under the graph's
// read guard. Changes nothing.
CarryKeyIndex carry_key_index(const DirGraph& graph, std::string_view type);

}  // namespace embedding

struct CarryCounts {
  std::uint64_t stores = 0;       // stores installed
  std::uint64_t carried = 0;      // vectors carried
  std::uint64_t not_carried = 0;  // vectors whose node could not be followed
  // Per source store (by copy_node_embeddings_by_id): the ids naming no node of the target.
  std::vector<StoreSkippedKeys> skipped_keys;
  bool operator==(const CarryCounts&) const = default;
};

// Moves every node store of `source` into a fresh store of `target` (no vector index, refresh
// limit 1000): first by (type, id), then, for the nodes left over, by a `chunk_hash` text that
// is unique in both graphs. Every source store yields an installed store, even an empty one;
// the target's change counter moves once when any store was installed. `source` is only read.
CarryCounts carry_node_embeddings(DirGraph& target, const DirGraph& source);

// The node-store half of copy_embeddings_from: vectors follow nodes by (type, id) only;
// unmatched vectors are counted as not carried. A source store none of whose vectors match is
// not installed and leaves a target store of the same key alone. Installs are logged for a
// durable target.
CarryCounts copy_node_embeddings_by_id(DirGraph& target, const DirGraph& source);

}  // namespace tovlex
