// Strongly connected components of a whole graph, edge direction respected.
//
// Both variants run Kosaraju's two passes. Memory and mapped graphs are walked on their
// container with the reversed pass first; forks and disk graphs through the neighbour cursors
// with the forward pass first. The partition is the same, but the order of the components and of
// the nodes inside each differs between the two, and users see that order, so it is kept as it
// is: nodes 0, 1, 2 with edges 0->1, 1->0, 1->2 give [[2], [0, 1]] on a memory graph and
// [[0, 1], [2]] on a fork of it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/util/deadline.h"

namespace tovlex {

class GraphBackend;

// Every live node in exactly one component; an isolated node is a component of its own. A set
// `cancel` flag ends the passes with EngineError::cancelled().
std::vector<std::vector<std::uint32_t>> strongly_connected_components(const GraphBackend& backend,
                                                                      const CancelFlag* cancel = nullptr);

}  // namespace tovlex
