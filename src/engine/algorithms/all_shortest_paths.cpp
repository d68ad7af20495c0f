/*
 * Finds shortest paths in two phases: a breadth-first search by level notes the depth of each node
 * it reaches and its parents one level up, then a walk back from the target through those parents
 * spells out the paths. Since a parent is one level nearer the source, the walk cannot loop, and
 * the finished paths share one hop count. The walk stops at kMaxShortestPaths results, which the
 * caller can learn through truncated.
 */
#include "engine/algorithms/all_shortest_paths.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/error.h"

namespace tovlex::graph_algorithms {

namespace {
constexpr std::uint64_t kLimitTestInterval = 1000;
}  // namespace

ShortestPathSet all_shortest_paths(const DirGraph& graph, std::uint32_t source,
                                   std::uint32_t target,
                                   const std::optional<std::vector<std::string>>& connection_types,
                                   const SearchLimits& limits, bool directed,
                                   bool* truncated) {
  // Cleared first, so that the returns before the walk back leave it false.
  if (truncated != nullptr) *truncated = false;
  if (source == target) return {ShortestPathEntry{{source}, 0}};

  std::optional<TypeKeys> keys;
  if (connection_types) keys = connection_type_keys(*connection_types);
  const TypeKeys* key_list = keys ? &*keys : nullptr;

  absl::flat_hash_map<std::uint32_t, std::uint64_t> depth;
  absl::flat_hash_map<std::uint32_t, std::vector<std::uint32_t>> parents;
  depth.emplace(source, 0);
  std::vector<std::uint32_t> current{source};
  std::vector<std::uint32_t> next;
  std::uint64_t level = 0;
  std::uint64_t expanded = 0;

  for (;;) {
    ++level;
    next.clear();
    bool found = false;
    // The whole level is processed even once the target is reached, so that every parent of
    // the target on that level is recorded.
    for (const std::uint32_t u : current) {
      ++expanded;
      if (expanded % kLimitTestInterval == 0 && algorithm_limit_reached(limits)) return {};
      const std::vector<std::uint32_t> neighbours =
          directed ? collect_neighbors_outgoing(graph, u, key_list)
                   : collect_neighbors_both(graph, u, key_list);
      for (const std::uint32_t v : neighbours) {
        auto it = depth.find(v);
        if (it != depth.end()) {
          // A node seen on an earlier level would make the path longer; one first seen on this
          // level gains another parent. With source leading to a and b, and both leading to
          // target, a records the target at depth 2 with parents {a}, and b then makes them {a,
          // b}.
          if (it->second != level) continue;
          std::vector<std::uint32_t>& list = parents[v];
          // Parallel relationships list the same neighbour again; recording the parent twice
          // would enumerate the same node path twice and crowd others out of the cap.
          if (list.empty() || list.back() != u) list.push_back(u);
          continue;
        }
        depth.emplace(v, level);
        parents[v] = {u};
        next.push_back(v);
        if (v == target) found = true;
      }
    }
    // An empty next level means the target cannot be reached; it then has no depth, and the result
    // below is empty.
    if (next.empty() || found) break;
    current.swap(next);
  }

  auto target_depth = depth.find(target);
  if (target_depth == depth.end()) return {};
  const std::uint64_t hops = target_depth->second;

  ShortestPathSet result;
  std::vector<std::vector<std::uint32_t>> stack;
  stack.push_back({target});
  while (!stack.empty()) {
    // Tested only while partial paths remain, so a graph with exactly kMaxShortestPaths paths
    // leaves truncated false.
    if (result.size() >= kMaxShortestPaths) {
      // Every partial path left on the stack leads back to the source: more paths exist.
      if (truncated != nullptr) *truncated = true;
      break;
    }
    std::vector<std::uint32_t> reversed = std::move(stack.back());
    stack.pop_back();
    TOVLEX_CHECK(!reversed.empty(), "path_rev is never empty");
    const std::uint32_t x = reversed.back();
    if (x == source) {
      std::reverse(reversed.begin(), reversed.end());
      result.push_back(ShortestPathEntry{std::move(reversed), hops});
      continue;
    }
    auto p = parents.find(x);
    if (p == parents.end()) continue;
    // Each parent gets its own copy of the partial path. The stack hands back the last one first,
    // so parents {a, b} give the path through b before the one through a.
    for (const std::uint32_t parent : p->second) {
      std::vector<std::uint32_t> extended = reversed;
      extended.push_back(parent);
      stack.push_back(std::move(extended));
    }
  }
  return result;
}

ShortestPathSet shortest_path_for_match(
    const DirGraph& graph, std::uint32_t source, std::uint32_t target,
    const std::optional<std::vector<std::string>>& connection_types, const SearchLimits& limits,
    bool* truncated) {
  // all_shortest_paths takes no registration itself, so it is held here across the whole call.
  ReaderRegistration reader(graph);
  return all_shortest_paths(graph, source, target, connection_types, limits, true, truncated);
}

}  // namespace tovlex::graph_algorithms
