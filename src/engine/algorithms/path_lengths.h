// How far nodes are from each other, without building paths: the hop count of one pair, a
// reachability test, every hop distance from one source, and hop counts for a list of pairs that
// share one prepared adjacency. All take the options of the unweighted search; a path may start
// and end at any node, but every node it passes through must have a via type.
//
// A stop on the deadline or the cancel flag fails with the algorithm timeout text: a stopped
// search never reads as "not connected".
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/algorithms/bidirectional_shortest_path.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// Hops on a shortest path, or none when the target cannot be reached.
std::optional<std::uint64_t> shortest_path_length(const DirGraph& graph, std::uint32_t source,
                                                  std::uint32_t target,
                                                  const PathSearchOptions& options);

bool are_connected(const DirGraph& graph, std::uint32_t source, std::uint32_t target,
                   const PathSearchOptions& options);

// (node, hops) of the source and every node reached from it, in discovery order (hops never
// decrease). A neighbour without a via type is listed but not walked through. With max_hops,
// nodes further away are not listed.
std::vector<std::pair<std::uint32_t, std::uint64_t>> shortest_path_lengths_from(
    const DirGraph& graph, std::uint32_t source, const PathSearchOptions& options,
    std::optional<std::uint64_t> max_hops = std::nullopt);

// One optional hop count per pair, in pair order.
std::vector<std::optional<std::uint64_t>> shortest_path_lengths_batch(
    const DirGraph& graph, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
    const PathSearchOptions& options);

}  // namespace tovlex::graph_algorithms
