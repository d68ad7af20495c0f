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

ScopedAdjacency structure_adjacency(const DirGraph& graph, const NodeTypeNames& node_types,
                                    const std::optional<TypeKeys>& relationship_types,
                                    const SearchLimits& limits) {
  std::vector<std::uint32_t> scope = scoped_node_set(graph, node_types, relationship_types);
  const TypeKeys* keys = relationship_types ? &*relationship_types : nullptr;
  return build_scoped_adjacency(graph, std::move(scope), keys, AdjacencyDirection::Both, limits);
}

// Triangles of the scoped graph, found once each: every edge is oriented from the lower to the
// higher (degree, position) rank, so a node's forward list holds at most about sqrt(2E) entries,
// and a triangle is met only at its lowest-ranked corner. Nodes are renumbered by rank first so
// the forward lists of a rank range lie together in memory.
struct StructureTriangles {
  std::uint64_t total = 0;
  // Position -> triangles through it (the linked pairs among its neighbours); empty unless asked.
  std::vector<std::uint64_t> per_node;
};

StructureTriangles structure_count_triangles(const ScopedAdjacency& adj, bool per_node,
                                             const SearchLimits& limits) {
  StructureTriangles result;
  const std::size_t n = adj.nodes.size();
  if (per_node) result.per_node.assign(n, 0);
  if (n < 3) return result;

  // Rank by (degree, position): a counting sort over degrees keeps positions ascending in a tie.
  std::size_t largest = 0;
  for (std::size_t v = 0; v < n; ++v) largest = std::max(largest, adj.neighbours[v].size());
  std::vector<std::uint32_t> rank_start(largest + 2, 0);
  for (std::size_t v = 0; v < n; ++v) ++rank_start[adj.neighbours[v].size() + 1];
  for (std::size_t d = 1; d < rank_start.size(); ++d) rank_start[d] += rank_start[d - 1];
  std::vector<std::uint32_t> rank(n);
  std::vector<std::uint32_t> by_rank(n);
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint32_t r = rank_start[adj.neighbours[v].size()]++;
    rank[v] = r;
    by_rank[r] = static_cast<std::uint32_t>(v);
  }

  // Forward lists in rank space, packed.
  std::vector<std::uint64_t> offset(n + 1, 0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t v = by_rank[r];
    std::uint64_t forward = 0;
    for (const std::uint32_t u : adj.neighbours[v]) forward += rank[u] > r ? 1 : 0;
    offset[r + 1] = offset[r] + forward;
  }
  std::vector<std::uint32_t> forward(offset[n]);
  for (std::size_t r = 0; r < n; ++r) {
    if (r % kStructurePositionCheckInterval == 0) throw_if_limit_reached(limits);
    std::uint64_t at = offset[r];
    for (const std::uint32_t u : adj.neighbours[by_rank[r]]) {
      if (rank[u] > r) forward[at++] = rank[u];
    }
  }

  // For each r: mark its forward list, then walk each forward neighbour's own forward list; a
  // marked entry closes a triangle r < s < t. Marks are stamps (r + 1), so nothing is cleared.
  std::vector<std::uint32_t> mark(n, 0);
  std::vector<std::uint64_t> per_rank(per_node ? n : 0, 0);
  std::uint64_t total = 0;
  std::uint64_t work = 0;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint64_t begin = offset[r];
    const std::uint64_t end = offset[r + 1];
    work += end - begin + 1;
    if (work >= kStructurePositionCheckInterval) {
      work = 0;
      throw_if_limit_reached(limits);
    }
    if (end - begin < 2) continue;
    const std::uint32_t stamp = static_cast<std::uint32_t>(r + 1);
    for (std::uint64_t i = begin; i < end; ++i) mark[forward[i]] = stamp;
    for (std::uint64_t i = begin; i < end; ++i) {
      const std::uint32_t s = forward[i];
      const std::uint64_t s_end = offset[s + 1];
      work += s_end - offset[s];
      if (per_node) {
        std::uint64_t found = 0;
        for (std::uint64_t j = offset[s]; j < s_end; ++j) {
          const std::uint32_t t = forward[j];
          if (mark[t] == stamp) {
            ++found;
            ++per_rank[t];
          }
        }
        per_rank[s] += found;
        per_rank[r] += found;
        total += found;
      } else {
        for (std::uint64_t j = offset[s]; j < s_end; ++j) total += mark[forward[j]] == stamp ? 1 : 0;
      }
    }
  }
  result.total = total;
  if (per_node) {
    for (std::size_t r = 0; r < n; ++r) result.per_node[by_rank[r]] = per_rank[r];
  }
  return result;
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
  for (std::size_t v = 0; v < adj.nodes.size(); ++v) {
    const std::uint64_t d = adj.neighbours[v].size();
    if (d >= 2) wedges += d * (d - 1) / 2;
  }
  const StructureTriangles found = structure_count_triangles(adj, false, limits);
  // Each triangle closes three wedges.
  const std::uint64_t closed = 3 * found.total;
  TriangleCount result;
  result.triangles = found.total;
  result.transitivity =
      wedges == 0 ? 0.0 : static_cast<double>(closed) / static_cast<double>(wedges);
  return result;
}

std::vector<std::pair<std::uint32_t, double>> local_clustering_coefficient(
    const DirGraph& graph, const NodeTypeNames& node_types,
    const std::optional<TypeKeys>& relationship_types, const SearchLimits& limits) {
  ReaderRegistration reader(graph);
  const ScopedAdjacency adj = structure_adjacency(graph, node_types, relationship_types, limits);
  const StructureTriangles found = structure_count_triangles(adj, true, limits);
  std::vector<std::pair<std::uint32_t, double>> result;
  result.reserve(adj.nodes.size());
  for (std::size_t v = 0; v < adj.nodes.size(); ++v) {
    const std::uint64_t d = adj.neighbours[v].size();
    double coefficient = 0.0;
    if (d >= 2) {
      const std::uint64_t linked = found.per_node[v];
      coefficient = 2.0 * static_cast<double>(linked) / static_cast<double>((d - 1) * d);
    }
    result.emplace_back(adj.nodes[v], coefficient);
  }
  return result;
}

}  // namespace tovlex::graph_algorithms
