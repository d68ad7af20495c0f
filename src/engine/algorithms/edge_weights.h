// Edge weights, and the two weighted, undirected views of a graph the community algorithms read.
//
// A weight comes from a property the caller names; without one every edge weighs 1.0.
// WeightedAdjacency copies the graph into merged, sorted neighbour lists over node positions.
// EdgeScanGraph copies no edge: it keeps the node list and position map and reads each node's
// edges from storage when asked (Louvain and Leiden read every row of a mapped or disk graph
// through it once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "engine/algorithms/algorithm_frame.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// The named property of the edge as a number: a unique id, integer or float as a 64-bit float;
// 1.0 without a property name, for a missing or removed edge, and for any other value. None for
// a NaN or an infinity, which weighs nothing a sum could use: the edge is left out of the
// algorithm that asked, and the run counts it. Never fails.
std::optional<double> edge_weight(const DirGraph& graph, std::uint32_t edge,
                                  const std::optional<std::string>& weight_property);

// The warning of a run that left out `count` (> 0) relationships whose weight property is NaN or
// infinite; `algorithm` names the run as the caller knows it ("louvain", "leiden", ...).
std::string left_out_weights_warning(std::string_view algorithm, const std::string& property,
                                     std::uint64_t count);

}  // namespace tovlex::graph_algorithms

namespace tovlex::community {

struct WeightedAdjacency {
  // Node indices ascending; a node's position is its place here.
  std::vector<std::uint32_t> nodes;
  // Per position: (neighbour position, summed weight), ascending, each neighbour once.
  std::vector<std::vector<std::pair<std::size_t, double>>> adjacency;
  // Every accepted edge's weight counted once.
  double total_weight = 0.0;
  // Accepted edges left out for a NaN or infinite weight.
  std::uint64_t left_out = 0;
};

// Directed edges count as undirected links; parallel edges fold into one pair per side with the
// summed weight; a self-loop of weight w is the pair (p, 2w) and adds w to the total.
// Both views read `limits` (none by default) every few thousand edges of their scan.
WeightedAdjacency weighted_adjacency(const DirGraph& graph,
                                     const std::optional<std::string>& weight_property,
                                     const std::optional<std::vector<std::string>>& connection_types,
                                     const graph_algorithms::NodeScope* scope,
                                     const graph_algorithms::SearchLimits& limits = {});

struct EdgeScanGraph {
  const DirGraph* graph = nullptr;
  std::vector<std::uint32_t> nodes;
  std::vector<std::uint32_t> positions;
  std::optional<graph_algorithms::TypeKeys> keys;
  // No weight property and at most one connection type: every neighbour weighs 1.0 and the
  // storage's typed neighbour walk serves.
  bool unweighted = false;
  std::optional<InternedKey> single_type;
  std::optional<std::string> weight_property;
  double total_weight = 0.0;
  // The edges total_weight counts: a node's walk below meets at most twice as many in all.
  std::uint64_t edges = 0;
  // Edges left out for a NaN or infinite weight; the walks below skip them too.
  std::uint64_t left_out = 0;

  // (neighbour node index, weight) of the node at `position`: outgoing edges, then incoming
  // ones, unmerged (a self-loop comes twice).
  void for_each_neighbor(std::size_t position,
                         absl::FunctionRef<void(std::uint32_t, double)> visit) const;
  // The same walk with each edge's index: (neighbour node index, edge index, weight).
  void for_each_neighbor_edge(
      std::size_t position,
      absl::FunctionRef<void(std::uint32_t, std::uint32_t, double)> visit) const;
};

EdgeScanGraph edge_scan_graph(const DirGraph& graph,
                              const std::optional<std::string>& weight_property,
                              const std::optional<std::vector<std::string>>& connection_types,
                              const graph_algorithms::SearchLimits& limits = {});

}  // namespace tovlex::community
