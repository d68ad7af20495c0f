/*
 * Searches breadth-first from all seeds at once, one level per hop, with one visited set serving
 * as both duplicate check and result.
 */
#include "engine/algorithms/selection_expansion.h"

#include <absl/container/flat_hash_set.h>

#include "engine/algorithms/algorithm_frame.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::graph_algorithms {

std::vector<std::uint32_t> expand_node_set(const DirGraph& graph,
                                           const std::vector<std::uint32_t>& seeds,
                                           std::uint64_t hops) {
  ReaderRegistration reader(graph);
  absl::flat_hash_set<std::uint32_t> visited(seeds.begin(), seeds.end());
  // Copied from `visited` rather than `seeds`, so a repeated seed is expanded once.
  std::vector<std::uint32_t> frontier(visited.begin(), visited.end());
  std::vector<std::uint32_t> next;
  for (std::uint64_t hop = 0; hop < hops; ++hop) {
    next.clear();
    for (const std::uint32_t u : frontier) {
      NeighborCursor peers = graph.backend.neighbors_undirected(u);
      while (std::optional<std::uint32_t> v = peers.next()) {
        // With edges a-b and b-c, seed a and two hops, b then c are queued; a, met again from b,
        // is not.
        if (visited.insert(*v).second) next.push_back(*v);
      }
    }
    if (next.empty()) break;
    frontier.swap(next);
  }
  return std::vector<std::uint32_t>(visited.begin(), visited.end());
}

}  // namespace tovlex::graph_algorithms
