// Weakly connected components of a graph or of a scoped part of it: edge direction is ignored,
// and two nodes belong together when a chain of edges inside the scope joins them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/algorithms/algorithm_frame.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// The components, largest first; equal sizes in ascending order of their first node's scope
// position, so a result never depends on hashing. Nodes inside a component keep scope order.
// The scope is that of scoped_node_set. Fails with the algorithm timeout text when the limits
// are reached (looked at every 2^20 live edges; every 2^20 slots of in-memory relationships).
std::vector<std::vector<std::uint32_t>> connected_components(
    const DirGraph& graph, const std::optional<std::vector<std::string>>& node_types,
    const std::optional<TypeKeys>& relationship_types, const SearchLimits& limits);

// The whole graph's components under a reader registration.
std::vector<std::vector<std::uint32_t>> connected_components_entry(const DirGraph& graph,
                                                                   const SearchLimits& limits);

// The whole graph's strongly connected components (edge direction respected) under a reader
// registration, over the scope of the weak ones: the graph's own skill and recipe nodes are left
// out. In the order strongly_connected_components gives; a set cancel flag stops it.
std::vector<std::vector<std::uint32_t>> strongly_connected_components_entry(
    const DirGraph& graph, const SearchLimits& limits);

}  // namespace tovlex::graph_algorithms
