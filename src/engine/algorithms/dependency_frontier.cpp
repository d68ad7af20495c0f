/*
 * Tests each candidate on its own against the done set and keeps those with no unfinished
 * prerequisite. Nothing is propagated: a node that waits on a ready one is reported only by a
 * later call whose done set has grown.
 */
#include "engine/algorithms/dependency_frontier.h"

#include "engine/algorithms/bidirectional_shortest_path.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::graph_algorithms {

std::vector<std::pair<std::uint32_t, std::uint64_t>> dependency_frontier(
    const DirGraph& graph, const std::optional<std::vector<std::string>>& node_types,
    const std::optional<TypeKeys>& edge_types, const absl::flat_hash_set<std::uint32_t>& done,
    const SearchLimits& limits) {
  ReaderRegistration reader(graph);
  std::vector<std::uint32_t> candidates;
  if (node_types) {
    candidates = nodes_of_types(graph, *node_types);
  } else {
    candidates = scoped_node_list(graph, nullptr);
  }
  const TypeKeys* keys = edge_types ? &*edge_types : nullptr;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> ready;
  std::uint16_t counter = 0;
  for (const std::uint32_t t : candidates) {
    // The 16-bit counter wraps to 0, so limits are checked at the first candidate and every
    // 65536th after it, finished ones included.
    if (counter++ == 0) throw_if_limit_reached(limits);
    if (done.contains(t)) continue;
    const std::vector<std::uint32_t> prerequisites = collect_neighbors_outgoing(graph, t, keys);
    if (prerequisites.empty()) {
      ready.emplace_back(t, 0);
      continue;
    }
    bool all_done = true;
    for (const std::uint32_t p : prerequisites) {
      if (!done.contains(p)) {
        all_done = false;
        break;
      }
    }
    // The count includes repeats: edges to a, a and b with both done give 3.
    if (all_done) ready.emplace_back(t, prerequisites.size());
  }
  return ready;
}

}  // namespace tovlex::graph_algorithms
