/*
 * Sizes a workspace whose nodes all count as visited until `stamp` is first bumped.
 */
#include "engine/algorithms/bfs_workspace.h"

namespace tovlex::graph_algorithms {

BfsWorkspace bfs_buffers_new(std::uint32_t node_count) {
  BfsWorkspace w;
  w.stamps.assign(node_count, 0);
  w.distances.assign(node_count, 0);
  return w;
}

}  // namespace tovlex::graph_algorithms
