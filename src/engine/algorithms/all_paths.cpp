/*
 * Walks the graph depth first from the source, carrying one path that grows by a node on the way
 * down and shrinks on the way back. A copy is stored each time the target is reached. The hop
 * budget, the nodes already on the path, the type filters and the result cap cut branches off.
 */
#include "engine/algorithms/all_paths.h"

#include <absl/container/flat_hash_set.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/stack.h"

namespace tovlex::graph_algorithms {

namespace {

// path and on_path hold the same nodes, one for order and one for quick lookup; they change
// together, and both start with the source.
struct AllPathsSearch {
  const DirGraph& graph;
  std::uint32_t target;
  const AllPathsOptions& options;
  const TypeKeys* keys;
  const ViaSet* via;
  std::vector<std::uint32_t> path;
  absl::flat_hash_set<std::uint32_t> on_path;
  std::vector<std::vector<std::uint32_t>> results;

  bool full() const { return options.max_results && results.size() >= *options.max_results; }

  std::vector<std::uint32_t> neighbours_of(std::uint32_t x) const {
    std::vector<std::uint32_t> list;
    switch (options.direction) {
      case AdjacencyDirection::Both: return collect_neighbors_both(graph, x, keys);
      case AdjacencyDirection::Outgoing: list = collect_neighbors_outgoing(graph, x, keys); break;
      case AdjacencyDirection::Incoming: list = collect_neighbors_incoming(graph, x, keys); break;
    }
    // Parallel relationships list a neighbour again; keep its first place only.
    absl::flat_hash_set<std::uint32_t> seen;
    std::vector<std::uint32_t> unique;
    unique.reserve(list.size());
    for (std::uint32_t v : list) {
      if (seen.insert(v).second) unique.push_back(v);
    }
    return unique;
  }

  void dfs(std::uint32_t x, std::uint64_t hops_left) {
    if (full()) return;
    throw_if_limit_reached(options.limits);
    // Tested before the hop budget, so a target reached with the last hop counts: with max_hops 2,
    // the path source, a, target arrives here with hops_left 0. When source and target are equal,
    // the one result is the source alone.
    if (x == target) {
      results.push_back(path);
      return;
    }
    if (hops_left == 0) return;
    for (const std::uint32_t v : neighbours_of(x)) {
      if (full()) return;
      if (on_path.contains(v)) continue;
      // The target is exempt from the via filter, which limits only the nodes between the two
      // ends.
      if (v != target && !node_passes_via_types(graph, v, via)) continue;
      on_path.insert(v);
      path.push_back(v);
      // Deep searches (large max_hops) may outgrow the thread's stack.
      ensure_stack([&] { dfs(v, hops_left - 1); });
      path.pop_back();
      on_path.erase(v);
    }
  }
};

}  // namespace

std::vector<std::vector<std::uint32_t>> all_paths(const DirGraph& graph, std::uint32_t source,
                                                  std::uint32_t target,
                                                  const AllPathsOptions& options) {
  ReaderRegistration reader(graph);
  const std::optional<TypeKeys> keys = connection_type_keys(options.connection_types);
  std::optional<ViaSet> via;
  if (options.via_types) via.emplace(options.via_types->begin(), options.via_types->end());
  // The search keeps pointers into keys and via, so both must outlive it.
  AllPathsSearch search{graph,  target, options, keys ? &*keys : nullptr, via ? &*via : nullptr,
                        {source}, {source}, {}};
  search.dfs(source, options.max_hops);
  return std::move(search.results);
}

}  // namespace tovlex::graph_algorithms
