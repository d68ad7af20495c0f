// Community detection: Louvain, Leiden and label propagation, and the modularity score and result
// record they share.
//
// Edges are read as undirected links; Louvain and Leiden weigh them (edge_weights.h). Runs are
// deterministic and single-threaded. Community labels run 0 to k-1 by first appearance in node
// order. A run stopped by its deadline or cancel flag throws procedure_timeout_error() and keeps
// nothing. On a mapped or disk graph without a scope, Louvain and Leiden read each node's edges
// from storage once, into the flat rows every pass then reads; they see the same merged, per-node
// neighbour lists as the in-memory form, so a graph and its mapped copy give the same
// communities. Label propagation gathers its rows from one walk over the edges on every backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/algorithms/algorithm_frame.h"
#include "engine/algorithms/community_result.h"
#include "engine/algorithms/edge_weights.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// Newman's modularity (resolution 1) of `labels` (by node index) over the edges whose both ends
// have mask byte 1 (an edge of NaN or infinite weight left out); 0.0 without such nodes or with a
// zero total weight. Never fails. `scale` is the factor weight_scale picks for those weights when
// a run already found it (then they are walked once); without it the weights are walked again
// to find it.
double modularity(const DirGraph& graph, const std::vector<std::size_t>& labels,
                  const std::vector<std::uint8_t>& mask,
                  const std::optional<std::string>& weight_property,
                  const std::optional<std::vector<std::string>>& connection_types,
                  std::optional<double> scale = std::nullopt);

}  // namespace tovlex::graph_algorithms

namespace tovlex::community {

using WeightedList = std::vector<std::pair<std::size_t, double>>;

struct CommunityParams {
  std::optional<std::string> weight_property;
  std::optional<std::vector<std::string>> connection_types;
  double resolution = 1.0;
  const graph_algorithms::NodeScope* scope = nullptr;
  graph_algorithms::SearchLimits limits;
};

// One level of the multilevel methods: merged lists per level node and the first level's total
// weight.
struct LevelGraph {
  std::vector<WeightedList> adjacency;
  double total_weight = 0.0;
  std::size_t node_count() const { return adjacency.size(); }
};

// Relabels by first appearance (0, 1, ...); returns the labels and their count.
std::pair<std::vector<std::size_t>, std::size_t> renumber(const std::vector<std::size_t>& labels);

// Moves nodes between communities for a strictly positive modularity gain, one node at a time,
// every node in order, pass after pass, until a pass moves nothing (at most 100 passes; the
// limits checked before each). Starts from `initial` or from singletons. The gain of moving p
// into c is s[c]/m - resolution * tot[c] * k[p] / (2m^2), the standard modularity penalty at the
// resolution asked for.
std::vector<std::size_t> local_moving(const LevelGraph& level,
                                      const std::vector<std::size_t>* initial, double resolution,
                                      const graph_algorithms::SearchLimits& limits);
// The same over a graph read from storage (each row once), from singletons.
std::vector<std::size_t> local_moving_scan(const EdgeScanGraph& view, double resolution,
                                           const graph_algorithms::SearchLimits& limits);

// The next level: one merged list per community, links between communities summed, a
// community's inner links on its self entry (twice each).
std::vector<WeightedList> aggregate(const std::vector<WeightedList>& adjacency,
                                    const std::vector<std::size_t>& labels, std::size_t k);
std::vector<WeightedList> aggregate_scan(const EdgeScanGraph& view,
                                         const std::vector<std::size_t>& labels, std::size_t k);

// Leiden's refinement of one level: the connected parts of every community of `labels` (links
// inside the community of any weight join), numbered from the lowest node of each part in
// ascending order. Returns the part of every node and the number of parts.
std::pair<std::vector<std::size_t>, std::size_t> connected_parts(
    const std::vector<WeightedList>& adjacency, const std::vector<std::size_t>& labels);

// The record of a multilevel run from its levels (labels by position, finest first; at least
// one) over the run's node list. `weight_scale` is the factor the run scaled its weights by, when
// known (modularity).
CommunityResult build_result(const DirGraph& graph, const std::vector<std::uint32_t>& nodes,
                             const std::vector<std::vector<std::size_t>>& levels,
                             const std::optional<std::string>& weight_property,
                             const std::optional<std::vector<std::string>>& connection_types,
                             std::optional<double> weight_scale = std::nullopt);

// Multilevel local moving and aggregation: local moving on the first level, then on each
// aggregated level (one node per community of the level before) until a level merges nothing.
// Every level that merged is recorded, the first always.
CommunityResult louvain(const DirGraph& graph, const CommunityParams& params);

// Louvain with a refinement before each aggregation: every community is cut into its connected
// parts (connected through links inside the community), the next level has one node per part,
// and the parts start that level inside the community they came from. The run stops when a level
// repeats the one before or every node is a part of its own. Deterministic, like Louvain.
CommunityResult leiden(const DirGraph& graph, const CommunityParams& params);

// Every node takes the label most frequent among its neighbours (ties to the first met), in
// place, sweep after sweep, until nothing changes or max_iterations sweeps have run. Self-loops
// do not count. `levels` stays empty.
CommunityResult label_propagation(const DirGraph& graph,
                                  const std::optional<std::vector<std::string>>& connection_types,
                                  std::uint64_t max_iterations,
                                  const graph_algorithms::NodeScope* scope,
                                  const graph_algorithms::SearchLimits& limits);

}  // namespace tovlex::community
