// Growing a node set by undirected hops: every node within `hops` edges of the seeds, edges of
// every type followed in both directions.
#pragma once

#include <cstdint>
#include <vector>

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

// The seeds without repeats and every node reached within `hops` hops, each once. Stops early at
// the first hop that adds nothing. The order carries no meaning.
std::vector<std::uint32_t> expand_node_set(const DirGraph& graph,
                                           const std::vector<std::uint32_t>& seeds,
                                           std::uint64_t hops);

}  // namespace tovlex::graph_algorithms
