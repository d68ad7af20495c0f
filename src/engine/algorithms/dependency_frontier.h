// The ready set of a dependency graph: the nodes not yet done whose prerequisites (the targets
// of their outgoing dependency edges, a -> b meaning a depends on b) are all done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/algorithms/algorithm_frame.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// Candidates are the nodes of the named types in name order (unknown names add nothing), or
// every live node ascending. Each ready candidate comes with its number of outgoing dependency
// edges (parallel edges each count), in candidate order. Without edge types every outgoing
// edge is a dependency.
std::vector<std::pair<std::uint32_t, std::uint64_t>> dependency_frontier(
    const DirGraph& graph, const std::optional<std::vector<std::string>>& node_types,
    const std::optional<TypeKeys>& edge_types, const absl::flat_hash_set<std::uint32_t>& done,
    const SearchLimits& limits);

}  // namespace tovlex::graph_algorithms
