/*
 * Measures hop counts with breadth-first searches at three scales. A single pair goes to the
 * bidirectional search, and reachability is whether that gives a length. One source to many nodes
 * walks the graph directly, level by level. A list of pairs first builds one adjacency over scope
 * positions, then runs a search per pair on it, sharing scratch buffers that must be clean again
 * before the next pair starts.
 */
#include "engine/algorithms/path_lengths.h"

#include <deque>

#include "engine/algorithms/scoped_adjacency.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::graph_algorithms {

namespace {
constexpr std::uint64_t kSingleSourceLimitInterval = 1024;
}  // namespace

std::optional<std::uint64_t> shortest_path_length(const DirGraph& graph, std::uint32_t source,
                                                  std::uint32_t target,
                                                  const PathSearchOptions& options) {
  // This answers before the graph is read, so equal indices give 0 even when no such node exists.
  if (source == target) return 0;
  ReaderRegistration reader(graph);
  const std::optional<TypeKeys> keys = connection_type_keys(options.connection_types);
  std::optional<ViaSet> via;
  if (options.via_types) via.emplace(options.via_types->begin(), options.via_types->end());
  std::optional<std::vector<std::uint32_t>> path =
      bidirectional_bfs(graph, source, target, keys ? &*keys : nullptr, via ? &*via : nullptr,
                        options.direction, options.limits);
  // The path holds both ends, so four nodes make three hops.
  if (path) return path->size() - 1;
  // The search ends the same way on a stop as on an unreachable target; only the limits tell
  // them apart, and they never go back once reached.
  throw_if_limit_reached(options.limits);
  return std::nullopt;
}

bool are_connected(const DirGraph& graph, std::uint32_t source, std::uint32_t target,
                   const PathSearchOptions& options) {
  // A stop on the limits throws from the call, so false means the search ran to its end.
  return shortest_path_length(graph, source, target, options).has_value();
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> shortest_path_lengths_from(
    const DirGraph& graph, std::uint32_t source, const PathSearchOptions& options,
    std::optional<std::uint64_t> max_hops) {
  ReaderRegistration reader(graph);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> result;
  const std::size_t bound = graph.node_bound();
  if (source >= bound) return result;
  const std::optional<TypeKeys> keys = connection_type_keys(options.connection_types);
  std::optional<ViaSet> via;
  if (options.via_types) via.emplace(options.via_types->begin(), options.via_types->end());

  std::vector<bool> visited(bound, false);
  std::vector<std::uint32_t> distance(bound, 0);
  std::deque<std::uint32_t> queue;
  visited[source] = true;
  result.emplace_back(source, 0);
  queue.push_back(source);
  std::uint64_t dequeued = 0;
  while (!queue.empty()) {
    const std::uint32_t u = queue.front();
    queue.pop_front();
    // The count is tested before it grows, so the limits are read at the first node and then after
    // every 1024.
    if (dequeued++ % kSingleSourceLimitInterval == 0) throw_if_limit_reached(options.limits);
    // The queue holds nodes in order of distance, so once one reaches the limit the rest are at
    // least as far and the loop can end. With max_hops 2, nodes at distance 2 were listed while
    // their neighbours at 1 were expanded; with 0 only the source is listed.
    if (max_hops && distance[u] >= *max_hops) break;
    for_each_neighbor(graph, u, options.direction, keys ? &*keys : nullptr, [&](std::uint32_t v) {
      if (v >= bound || visited[v]) return true;
      visited[v] = true;
      distance[v] = distance[u] + 1;
      result.emplace_back(v, distance[v]);
      // The node is already listed here; the via test decides only whether the walk goes on
      // through it. The source was queued without this test.
      if (node_passes_via_types(graph, v, via ? &*via : nullptr)) queue.push_back(v);
      return true;
    });
  }
  return result;
}

std::vector<std::optional<std::uint64_t>> shortest_path_lengths_batch(
    const DirGraph& graph, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
    const PathSearchOptions& options) {
  ReaderRegistration reader(graph);
  std::vector<std::optional<std::uint64_t>> answers;
  answers.reserve(pairs.size());
  if (pairs.empty()) return answers;
  const std::optional<TypeKeys> keys = connection_type_keys(options.connection_types);

  // Via types choose the scope; else the connection types; else every live node.
  std::vector<std::uint32_t> scope =
      options.via_types ? scoped_node_set(graph, options.via_types, std::nullopt)
                        : scoped_node_set(graph, std::nullopt, keys);
  const std::size_t bound = graph.node_bound();
  std::vector<bool> member(bound, false);
  for (std::uint32_t n : scope) member[n] = true;
  // This copy must be taken before the endpoints join, or an endpoint without a via type would
  // become a node that other pairs' paths can pass through.
  const std::vector<bool> via_member = member;
  // Pair endpoints join the scope so that a path may start or end outside it.
  for (const auto& [s, t] : pairs) {
    for (const std::uint32_t n : {s, t}) {
      // The member test also keeps the scope free of repeats: pairs (5, 9) and (5, 2) add node 5
      // once.
      if (n < bound && !member[n]) {
        member[n] = true;
        scope.push_back(n);
      }
    }
  }
  const ScopedAdjacency adjacency = build_scoped_adjacency(
      graph, std::move(scope), keys ? &*keys : nullptr, options.direction, options.limits);

  std::vector<std::uint32_t> positions(bound, kNoPosition);
  std::vector<std::uint8_t> traversable(adjacency.nodes.size(), 1);
  for (std::size_t p = 0; p < adjacency.nodes.size(); ++p) {
    const std::uint32_t n = adjacency.nodes[p];
    positions[n] = static_cast<std::uint32_t>(p);
    if (options.via_types) traversable[p] = via_member[n] ? 1 : 0;
  }

  std::vector<std::uint8_t> visited(adjacency.nodes.size(), 0);
  std::vector<std::uint32_t> touched;
  std::vector<std::uint32_t> level;
  std::vector<std::uint32_t> next;
  for (const auto& [s, t] : pairs) {
    if (s == t) {
      answers.emplace_back(0);
      continue;
    }
    throw_if_limit_reached(options.limits);
    const std::uint32_t ps = s < bound ? positions[s] : kNoPosition;
    const std::uint32_t pt = t < bound ? positions[t] : kNoPosition;
    // Endpoints within the bound were all added to the scope, so this catches indices at or beyond
    // it.
    if (ps == kNoPosition || pt == kNoPosition) {
      answers.emplace_back(std::nullopt);
      continue;
    }
    std::optional<std::uint64_t> found;
    // The start is expanded whether or not it is traversable.
    visited[ps] = 1;
    touched.push_back(ps);
    level.assign(1, ps);
    std::uint64_t depth = 0;
    while (!found && !level.empty()) {
      ++depth;
      next.clear();
      for (const std::uint32_t u : level) {
        for (const std::uint32_t v : adjacency.neighbours[u]) {
          if (visited[v]) continue;
          // The target is tested before traversability, so a path may end at a node it could not
          // pass through. Depth already counts the hop into v: a direct neighbour of the start is
          // found at 1.
          if (v == pt) {
            found = depth;
            break;
          }
          if (!traversable[v]) continue;
          visited[v] = 1;
          touched.push_back(v);
          next.push_back(v);
        }
        if (found) break;
      }
      level.swap(next);
    }
    answers.push_back(found);
    // Clearing only the marks this search set costs as much as the nodes it reached, not the whole
    // scope.
    for (const std::uint32_t p : touched) visited[p] = 0;
    touched.clear();
  }
  return answers;
}

}  // namespace tovlex::graph_algorithms
