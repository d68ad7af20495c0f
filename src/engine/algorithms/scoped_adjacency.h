// A node scope and the compact adjacency over it that the structural algorithms and the batch
// path lengths read: every node is named by its position in the scope, and each position's
// neighbour list is sorted, free of repeats and of the position itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/algorithms/algorithm_frame.h"
#include "engine/algorithms/bidirectional_shortest_path.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_algorithms {

struct ScopedAdjacency {
  // Position -> node index.
  std::vector<std::uint32_t> nodes;
  // Position -> neighbour positions, ascending.
  std::vector<std::vector<std::uint32_t>> neighbours;
};

// The scope chosen by the {node_type, relationship} parameters: the nodes of each named type in
// name order (as the type index lists them); else the endpoints of every live edge of a listed
// relationship type, ascending; else every live node, ascending.
std::vector<std::uint32_t> scoped_node_set(const DirGraph& graph,
                                           const std::optional<std::vector<std::string>>& node_types,
                                           const std::optional<TypeKeys>& relationship_types);

// One pass over the live edges: an edge enters when it passes the type filter, both ends are in
// the scope and it is not a self-loop, as the direction says (Both: into both lists). Consumes
// the scope. Fails with the algorithm timeout text when the limits are reached; they are looked
// at every 2^20 live edges.
ScopedAdjacency build_scoped_adjacency(const DirGraph& graph, std::vector<std::uint32_t> scope,
                                       const TypeKeys* relationship_types,
                                       AdjacencyDirection direction, const SearchLimits& limits);

}  // namespace tovlex::graph_algorithms
