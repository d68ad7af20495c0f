#include "engine/algorithms/structure.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "engine/algorithms/scope_neighbours.h"
#include "engine/algorithms/scoped_adjacency.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

namespace tovlex::graph_algorithms {

namespace {

constexpr std::uint64_t kStructureSearchCheckInterval = 1024;
constexpr std::uint64_t kStructurePositionCheckInterval = 65'536;
// Triangle searches over fewer forward entries than this run on the calling thread alone.
constexpr std::uint64_t kStructureParallelEntries = std::uint64_t{1} << 16;
// The per-stretch triangle counts of the local coefficients hold at most this many counters.
constexpr std::size_t kStructureCountCap = std::size_t{1} << 22;

// The measures here only count and visit neighbours, so the rows are left in any order.
ScopedAdjacency structure_adjacency(const DirGraph& graph, const NodeTypeNames& node_types,
                                    const std::optional<TypeKeys>& relationship_types,
                                    const SearchLimits& limits) {
  std::vector<std::uint32_t> scope = scoped_node_set(graph, node_types, relationship_types);
  const TypeKeys* keys = relationship_types ? &*relationship_types : nullptr;
  return build_scoped_adjacency(graph, std::move(scope), keys, AdjacencyDirection::Both, limits,
                                RowOrder::Any);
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

  // Small graphs and a pool of one search on the calling thread. Otherwise the ranks are cut
  // into about one stretch a worker of near-equal work, the work of rank r being the forward
  // entries its search reads (its own and its forward neighbours').
  std::size_t stretches = offset[n] < kStructureParallelEntries ? 1 : 4 * parallel::pool_size();
  // Per-node counts keep one array a stretch; their room is capped.
  if (per_node) stretches = std::clamp<std::size_t>(kStructureCountCap / n, 1, stretches);
  std::vector<std::size_t> stretch_start(stretches + 1, n);
  stretch_start[0] = 0;
  if (stretches > 1) {
    std::vector<std::uint64_t> work_before(n + 1, 0);
    for (std::size_t r = 0; r < n; ++r) {
      std::uint64_t work = offset[r + 1] - offset[r] + 1;
      if (offset[r + 1] - offset[r] >= 2) {
        for (std::uint64_t i = offset[r]; i < offset[r + 1]; ++i) {
          work += offset[forward[i] + 1] - offset[forward[i]];
        }
      }
      work_before[r + 1] = work_before[r] + work;
    }
    for (std::size_t k = 1; k < stretches; ++k) {
      const std::uint64_t goal = work_before[n] / stretches * k;
      stretch_start[k] = static_cast<std::size_t>(
          std::lower_bound(work_before.begin(), work_before.end(), goal) - work_before.begin());
    }
  }

  // For each r: mark its forward list, then walk each forward neighbour's own forward list; a
  // marked entry closes a triangle r < s < t. Marks are stamps (r + 1), so nothing is cleared.
  struct StretchCount {
    std::uint64_t total = 0;
    std::vector<std::uint64_t> per_rank;
  };
  std::vector<StretchCount> counted =
      parallel::run_region(stretches, 1, [&](const parallel::Chunk& chunk) {
        StretchCount out;
        if (per_node) out.per_rank.assign(n, 0);
        std::vector<std::uint32_t> mark(n, 0);
        std::uint64_t work = 0;
        const std::size_t first = std::min(stretch_start[chunk.begin], n);
        const std::size_t last = std::max(first, std::min(stretch_start[chunk.begin + 1], n));
        for (std::size_t r = first; r < last; ++r) {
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
                  ++out.per_rank[t];
                }
              }
              out.per_rank[s] += found;
              out.per_rank[r] += found;
              out.total += found;
            } else {
              for (std::uint64_t j = offset[s]; j < s_end; ++j) {
                out.total += mark[forward[j]] == stamp ? 1 : 0;
              }
            }
          }
        }
        return out;
      });
  for (const StretchCount& part : counted) result.total += part.total;
  if (per_node) {
    for (std::size_t r = 0; r < n; ++r) {
      std::uint64_t sum = 0;
      for (const StretchCount& part : counted) sum += part.per_rank[r];
      result.per_node[by_rank[r]] = sum;
    }
  }
  return result;
}

}  // namespace

namespace {

// The peel's working arrays over n scope positions: each position's current degree and its place
// in `order` side by side (the peel reads and writes both for every neighbour it lowers), the
// positions sorted by degree bucket by bucket, and each bucket's first place.
struct CorenessPeel {
  struct Entry {
    std::uint32_t degree;
    std::uint32_t place;
  };
  std::vector<Entry> entry;
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> start;

  // `degrees` holds each position's number of distinct scoped neighbours.
  explicit CorenessPeel(std::vector<std::uint32_t> degrees) {
    const std::size_t n = degrees.size();
    entry.resize(n);
    std::uint32_t largest = 0;
    for (std::size_t v = 0; v < n; ++v) {
      entry[v].degree = degrees[v];
      largest = std::max(largest, degrees[v]);
    }
    degrees = {};
    start.assign(static_cast<std::size_t>(largest) + 2, 0);
    for (std::size_t v = 0; v < n; ++v) ++start[entry[v].degree];
    std::uint32_t running = 0;
    for (std::uint32_t& s : start) {
      const std::uint32_t count = s;
      s = running;
      running += count;
    }
    order.resize(n);
    std::vector<std::uint32_t> next = start;
    for (std::size_t v = 0; v < n; ++v) {
      entry[v].place = next[entry[v].degree]++;
      order[entry[v].place] = static_cast<std::uint32_t>(v);
    }
  }

  // Neighbour u of the position being peeled, whose degree is dv: when u's degree is above dv it
  // drops one, u moving to the front of its bucket and the bucket's start past it.
  void lower(std::uint32_t u, std::uint32_t dv) {
    const std::uint32_t du = entry[u].degree;
    if (du <= dv) return;
    const std::uint32_t pw = start[du];
    const std::uint32_t w = order[pw];
    if (u != w) {
      const std::uint32_t pu = entry[u].place;
      order[pu] = w;
      entry[w].place = pu;
      order[pw] = u;
      entry[u].place = pw;
    }
    ++start[du];
    entry[u].degree = du - 1;
  }

  std::vector<std::pair<std::uint32_t, std::uint64_t>> result(
      const std::vector<std::uint32_t>& nodes) const {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    out.reserve(nodes.size());
    for (std::size_t v = 0; v < nodes.size(); ++v) out.emplace_back(nodes[v], entry[v].degree);
    return out;
  }
};

// The limits are checked at the first position and at every 2^20th one of the storage reads.
constexpr std::size_t kCorenessStorageCheckInterval = std::size_t{1} << 20;

// Coreness of a mapped or disk graph: every neighbour list is read from storage when needed (once
// for the degrees, once more when its node is peeled), so no adjacency of the scope is held.
std::vector<std::pair<std::uint32_t, std::uint64_t>> coreness_from_storage(
    const DirGraph& graph, const std::vector<std::uint32_t>& scope,
    const std::optional<TypeKeys>& relationship_types, const SearchLimits& limits) {
  const std::size_t n = scope.size();
  const ScopeNeighbourSource source(graph, scope, relationship_types);
  std::vector<std::uint32_t> row;
  std::vector<std::uint32_t> degrees(n);
  for (std::size_t v = 0; v < n; ++v) {
    if (v % kCorenessStorageCheckInterval == 0) throw_if_limit_reached(limits);
    source.neighbours_of(v, row);
    degrees[v] = static_cast<std::uint32_t>(row.size());
  }
  CorenessPeel peel(std::move(degrees));
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kCorenessStorageCheckInterval == 0) throw_if_limit_reached(limits);
    const std::uint32_t v = peel.order[i];
    source.neighbours_of(v, row);
    const std::uint32_t dv = peel.entry[v].degree;
    for (const std::uint32_t u : row) peel.lower(u, dv);
  }
  return peel.result(scope);
}

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint64_t>> coreness(
    const DirGraph& graph, const NodeTypeNames& node_types,
    const std::optional<TypeKeys>& relationship_types, const SearchLimits& limits) {
  ReaderRegistration reader(graph);
  if (neighbours_live_in_storage(graph)) {
    const std::vector<std::uint32_t> scope =
        scoped_node_set(graph, node_types, relationship_types);
    if (scope.empty()) return {};
    return coreness_from_storage(graph, scope, relationship_types, limits);
  }
  const ScopedAdjacency adj = structure_adjacency(graph, node_types, relationship_types, limits);
  const std::size_t n = adj.nodes.size();
  if (n == 0) return {};

  std::vector<std::uint32_t> degrees(n);
  for (std::size_t v = 0; v < n; ++v) {
    degrees[v] = static_cast<std::uint32_t>(adj.neighbours[v].size());
  }
  CorenessPeel peel(std::move(degrees));
  std::vector<CorenessPeel::Entry>& entry = peel.entry;
  const std::vector<std::uint32_t>& order = peel.order;
  // Peel in degree order. The rows are read in degree order, not in memory order: the rows a few
  // places ahead are fetched early (the order may still change there; a wrong guess costs only
  // the fetch), and the neighbours' entries a few steps ahead, since they lie anywhere.
  constexpr std::size_t kAhead = 8;
  constexpr std::size_t kRowsAhead = 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 2 * kRowsAhead < n) adj.neighbours.prefetch_bounds(order[i + 2 * kRowsAhead]);
    if (i + kRowsAhead < n) {
      adj.neighbours.prefetch_entries(order[i + kRowsAhead]);
      __builtin_prefetch(&entry[order[i + kRowsAhead]]);
    }
    const std::uint32_t v = order[i];
    const std::uint32_t dv = entry[v].degree;
    const std::span<const std::uint32_t> row = adj.neighbours[v];
    const std::size_t len = row.size();
    for (std::size_t j = 0; j < std::min(len, kAhead); ++j) __builtin_prefetch(&entry[row[j]], 1);
    for (std::size_t j = 0; j < len; ++j) {
      if (j + kAhead < len) __builtin_prefetch(&entry[row[j + kAhead]], 1);
      peel.lower(row[j], dv);
    }
  }
  return peel.result(adj.nodes);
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
