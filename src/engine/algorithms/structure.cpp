#include "engine/algorithms/structure.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/algorithms/scoped_adjacency.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/error.h"

namespace tovlex::graph_algorithms {

namespace {

constexpr std::uint64_t kStructureSearchCheckInterval = 1024;
constexpr std::uint64_t kStructurePositionCheckInterval = 65'536;
constexpr std::ptrdiff_t kStructureGallopRatio = 16;

ScopedAdjacency structure_adjacency(const DirGraph& graph, const NodeTypeNames& node_types,
                                    const std::optional<TypeKeys>& relationship_types,
                                    const SearchLimits& limits) {
  std::vector<std::uint32_t> scope = scoped_node_set(graph, node_types, relationship_types);
  const TypeKeys* keys = relationship_types ? &*relationship_types : nullptr;
  return build_scoped_adjacency(graph, std::move(scope), keys, AdjacencyDirection::Both, limits);
}

// The number of w > u found in both ascending lists: the edges among v's neighbours that close a
// triangle over (v, u), each counted at its smaller end.
std::uint64_t structure_forward_common(const std::vector<std::uint32_t>& a,
                                       const std::vector<std::uint32_t>& b, std::uint32_t u) {
  auto ia = std::upper_bound(a.begin(), a.end(), u);
  auto ib = std::upper_bound(b.begin(), b.end(), u);
  std::uint64_t common = 0;
  // A hub's long tail against a short one: look each short entry up in the long tail instead of
  // walking it (same count, far fewer steps).
  const auto la = a.end() - ia;
  const auto lb = b.end() - ib;
  if (la > kStructureGallopRatio * lb || lb > kStructureGallopRatio * la) {
    auto small = la > lb ? ib : ia;
    const auto small_end = la > lb ? b.end() : a.end();
    auto large = la > lb ? ia : ib;
    const auto large_end = la > lb ? a.end() : b.end();
    for (; small != small_end && large != large_end; ++small) {
      large = std::lower_bound(large, large_end, *small);
      if (large != large_end && *large == *small) {
        ++common;
        ++large;
      }
    }
    return common;
  }
  while (ia != a.end() && ib != b.end()) {
    if (*ia == *ib) {
      ++common;
      ++ia;
      ++ib;
    } else if (*ia < *ib) {
      ++ia;
    } else {
      ++ib;
    }
  }
  return common;
}

std::uint64_t structure_linked_pairs(const ScopedAdjacency& adj, std::uint32_t v) {
  std::uint64_t linked = 0;
  for (const std::uint32_t u : adj.neighbours[v]) {
    linked += structure_forward_common(adj.neighbours[v], adj.neighbours[u], u);
  }
  return linked;
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint64_t>> coreness(
    const DirGraph& graph, const NodeTypeNames& node_types,
    const std::optional<TypeKeys>& relationship_types, const SearchLimits& limits) {
  ReaderRegistration reader(graph);
  const ScopedAdjacency adj = structure_adjacency(graph, node_types, relationship_types, limits);
  const std::size_t n = adj.nodes.size();
  if (n == 0) return {};

  std::vector<std::uint32_t> degree(n);
  std::uint32_t largest = 0;
  for (std::size_t v = 0; v < n; ++v) {
    degree[v] = static_cast<std::uint32_t>(adj.neighbours[v].size());
    largest = std::max(largest, degree[v]);
  }
  // Bucket starts: the first place of each degree in `order`.
  std::vector<std::uint64_t> start(static_cast<std::size_t>(largest) + 2, 0);
  for (std::size_t v = 0; v < n; ++v) ++start[degree[v]];
  std::uint64_t running = 0;
  for (std::uint64_t& s : start) {
    const std::uint64_t count = s;
    s = running;
    running += count;
  }
  std::vector<std::uint32_t> order(n);
  std::vector<std::uint64_t> place(n);
  {
    std::vector<std::uint64_t> next = start;
    for (std::size_t v = 0; v < n; ++v) {
      place[v] = next[degree[v]]++;
      order[place[v]] = static_cast<std::uint32_t>(v);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t v = order[i];
    for (const std::uint32_t u : adj.neighbours[v]) {
      if (degree[u] <= degree[v]) continue;
      const std::uint32_t du = degree[u];
      const std::uint64_t pw = start[du];
      const std::uint32_t w = order[pw];
      if (u != w) {
        const std::uint64_t pu = place[u];
        order[pu] = w;
        place[w] = pu;
        order[pw] = u;
        place[u] = pw;
      }
      ++start[du];
      --degree[u];
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> result;
  result.reserve(n);
  for (std::size_t v = 0; v < n; ++v) result.emplace_back(adj.nodes[v], degree[v]);
  return result;
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> eccentricity(
    const DirGraph& graph, const NodeTypeNames& node_types,
    const std::optional<TypeKeys>& relationship_types, const SearchLimits& limits) {
  ReaderRegistration reader(graph);
  const ScopedAdjacency adj = structure_adjacency(graph, node_types, relationship_types, limits);
  const std::size_t n = adj.nodes.size();
  if (n > kEccentricityNodeCap) {
    throw EngineError::cypher_execution(fmt::format(
        "eccentricity/diameter is an all-pairs O(V·(V+E)) computation; the scoped subgraph has "
        "{} nodes (cap {}). Narrow it with {{node_type, relationship}} scoping, or compute on a "
        "smaller subgraph.",
        n, kEccentricityNodeCap));
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> result;
  if (n == 0) return result;
  result.reserve(n);
  // Visit stamps: a position is visited in the current search when its stamp equals the
  // search's, so nothing is cleared between searches.
  std::vector<std::uint32_t> stamp(n, 0);
  std::vector<std::uint32_t> distance(n, 0);
  std::vector<std::uint32_t> queue;
  queue.reserve(64);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (s % kStructureSearchCheckInterval == 0) throw_if_limit_reached(limits);
    const std::uint32_t current = s + 1;
    stamp[s] = current;
    distance[s] = 0;
    queue.clear();
    queue.push_back(s);
    std::uint64_t farthest = 0;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      if ((head + 1) % kStructureSearchCheckInterval == 0) throw_if_limit_reached(limits);
      const std::uint32_t v = queue[head];
      for (const std::uint32_t u : adj.neighbours[v]) {
        if (stamp[u] == current) continue;
        stamp[u] = current;
        distance[u] = distance[v] + 1;
        queue.push_back(u);
        farthest = std::max<std::uint64_t>(farthest, distance[u]);
      }
    }
    result.emplace_back(adj.nodes[s], farthest);
  }
  return result;
}

std::uint64_t diameter(const DirGraph& graph, const NodeTypeNames& node_types,
                       const std::optional<TypeKeys>& relationship_types,
                       const SearchLimits& limits) {
  ReaderRegistration reader(graph);
  std::uint64_t largest = 0;
  for (const auto& [node, ecc] : eccentricity(graph, node_types, relationship_types, limits)) {
    largest = std::max(largest, ecc);
  }
  return largest;
}

TriangleCount triangle_count(const DirGraph& graph, const NodeTypeNames& node_types,
                             const std::optional<TypeKeys>& relationship_types,
                             const SearchLimits& limits) {
  ReaderRegistration reader(graph);
  const ScopedAdjacency adj = structure_adjacency(graph, node_types, relationship_types, limits);
  std::uint64_t wedges = 0;
  std::uint64_t closed = 0;
  for (std::size_t v = 0; v < adj.nodes.size(); ++v) {
    if (v % kStructurePositionCheckInterval == 0) throw_if_limit_reached(limits);
    const std::uint64_t d = adj.neighbours[v].size();
    if (d < 2) continue;
    wedges += d * (d - 1) / 2;
    closed += structure_linked_pairs(adj, static_cast<std::uint32_t>(v));
  }
  TriangleCount result;
  result.triangles = closed / 3;
  result.transitivity =
      wedges == 0 ? 0.0 : static_cast<double>(closed) / static_cast<double>(wedges);
  return result;
}

std::vector<std::pair<std::uint32_t, double>> local_clustering_coefficient(
    const DirGraph& graph, const NodeTypeNames& node_types,
    const std::optional<TypeKeys>& relationship_types, const SearchLimits& limits) {
  ReaderRegistration reader(graph);
  const ScopedAdjacency adj = structure_adjacency(graph, node_types, relationship_types, limits);
  std::vector<std::pair<std::uint32_t, double>> result;
  result.reserve(adj.nodes.size());
  for (std::size_t v = 0; v < adj.nodes.size(); ++v) {
    if (v % kStructurePositionCheckInterval == 0) throw_if_limit_reached(limits);
    const std::uint64_t d = adj.neighbours[v].size();
    double coefficient = 0.0;
    if (d >= 2) {
      const std::uint64_t linked = structure_linked_pairs(adj, static_cast<std::uint32_t>(v));
      coefficient = 2.0 * static_cast<double>(linked) / static_cast<double>((d - 1) * d);
    }
    result.emplace_back(adj.nodes[v], coefficient);
  }
  return result;
}

}  // namespace tovlex::graph_algorithms
