// Removing a set of nodes from a graph object: the one way nodes leave a graph (DELETE, the
// purge of provisional nodes, log replay).
//
// Every relationship touching a removed node goes first, each once, then the nodes; afterwards
// no type list, id index, equality, composite or range index entry, label list, time series or
// embedding store names a removed node. Index levels shared with snapshots are never written,
// so a snapshot taken before the removal answers as before; while a write statement runs,
// everything taken out of an index or store is journaled so that a failed statement can put it
// back.
#pragma once

#include <cstdint>

#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/dir_graph/removed_node_indexes.h"

namespace tovlex {

class DirGraph;
class GraphCaches;

struct NodeRemovalCounts {
  // Entries of the input set, also those that named no live node.
  std::uint64_t nodes = 0;
  // Distinct relationships removed because they touched a node of the set.
  std::uint64_t relationships = 0;
  bool operator==(const NodeRemovalCounts&) const = default;
};

// What the removal keeps in step beside the graph object's own fields; null members are absent.
struct NodeRemovalTargets {
  // Edge-count and connectivity caches, invalidated when a relationship went.
  GraphCaches* caches = nullptr;
  // Per-node time series; a removed node's series goes too.
  NodeTimeseriesMap* timeseries = nullptr;
};

NodeRemovalCounts remove_nodes(DirGraph& g, const RemovedNodeSet& nodes,
                               NodeRemovalTargets targets = {});

}  // namespace tovlex
