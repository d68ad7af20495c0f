// The lightest path between two nodes, by a Dijkstra search from the source that stops once the
// target is settled. It honours the connection-type, via-type and direction options of the
// unweighted search; weights follow edge_weight (a relationship of NaN or infinite weight is left
// out, counted in the options' left_out_weights).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/algorithms/bidirectional_shortest_path.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// The refusal of a search that meets an edge of negative weight, which Dijkstra cannot handle
// ("{}" are the edge index, its weight and the property name).
inline constexpr std::string_view kNegativeEdgeWeightText =
    "weighted shortest path: edge {} has a negative weight ({}) in property '{}'; weights must "
    "be zero or more";

// (path from source to target, total weight), or none when the target cannot be reached. A
// stop on the deadline or the cancel flag fails with the algorithm timeout text, and an edge of
// negative weight met before the target is settled fails with kNegativeEdgeWeightText: neither
// passes for "no path".
std::optional<std::pair<std::vector<std::uint32_t>, double>> weighted_shortest_path(
    const DirGraph& graph, std::uint32_t source, std::uint32_t target,
    const std::string& weight_property, const PathSearchOptions& options);

// The total weight alone.
std::optional<double> weighted_path_cost(const DirGraph& graph, std::uint32_t source,
                                         std::uint32_t target, const std::string& weight_property,
                                         const PathSearchOptions& options);

}  // namespace tovlex::graph_algorithms
