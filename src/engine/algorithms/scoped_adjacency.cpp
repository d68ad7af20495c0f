#include "engine/algorithms/scoped_adjacency.h"

#include <algorithm>
#include <atomic>

#include <absl/container/flat_hash_set.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/parallel.h"

namespace tovlex::graph_algorithms {

namespace {
constexpr std::uint64_t kScopedEdgeCheckInterval = std::uint64_t{1} << 20;
// Edge slots a chunk of the parallel walk takes (a divisor of the check interval).
constexpr std::size_t kScopedEdgeChunk = std::size_t{1} << 16;
}  // namespace

std::vector<std::uint32_t> scoped_node_set(const DirGraph& graph,
                                           const std::optional<std::vector<std::string>>& node_types,
                                           const std::optional<TypeKeys>& relationship_types) {
  std::vector<std::uint32_t> scope;
  if (node_types) {
    for (const std::string& type : *node_types) {
      if (std::optional<NodeList> list = graph.nodes_of_type(type)) {
        list->for_each([&](std::uint32_t n) { scope.push_back(n); });
      }
    }
    return scope;
  }
  if (relationship_types) {
    // Ascending order, so that results built over this scope do not depend on hashing.
    std::vector<bool> member(graph.node_bound(), false);
    AllEdgesIter edges = graph.backend.all_edges();
    while (auto e = edges.next()) {
      const auto& [source, target, type] = *e;
      if (!key_admitted(&*relationship_types, type)) continue;
      if (source < member.size()) member[source] = true;
      if (target < member.size()) member[target] = true;
    }
    for (std::size_t n = 0; n < member.size(); ++n) {
      if (member[n]) scope.push_back(static_cast<std::uint32_t>(n));
    }
    return scope;
  }
  return scoped_node_list(graph, nullptr);
}

namespace {

// Every row sorted and its repeats dropped, rows in parallel; the rows move into a new array.
NeighbourRows sorted_unique_rows(const std::vector<std::uint64_t>& offsets,
                                 std::vector<std::uint32_t>& targets) {
  const std::size_t n = offsets.size() - 1;
  std::vector<std::uint32_t> kept(n, 0);
  parallel::for_each_chunk(n, 0, [&](const parallel::Chunk& chunk) {
    for (std::size_t p = chunk.begin; p < chunk.end; ++p) {
      const auto first = targets.begin() + static_cast<std::ptrdiff_t>(offsets[p]);
      const auto last = targets.begin() + static_cast<std::ptrdiff_t>(offsets[p + 1]);
      std::sort(first, last);
      kept[p] = static_cast<std::uint32_t>(std::unique(first, last) - first);
    }
  });
  std::vector<std::uint64_t> rows(n + 1, 0);
  for (std::size_t p = 0; p < n; ++p) rows[p + 1] = rows[p] + kept[p];
  std::vector<std::uint32_t> packed(rows[n]);
  parallel::for_each_chunk(n, 0, [&](const parallel::Chunk& chunk) {
    for (std::size_t p = chunk.begin; p < chunk.end; ++p) {
      std::copy_n(targets.begin() + static_cast<std::ptrdiff_t>(offsets[p]), kept[p],
                  packed.begin() + static_cast<std::ptrdiff_t>(rows[p]));
    }
  });
  return NeighbourRows(std::move(rows), std::move(packed));
}

}  // namespace

ScopedAdjacency build_scoped_adjacency(const DirGraph& graph, std::vector<std::uint32_t> scope,
                                       const TypeKeys* relationship_types,
                                       AdjacencyDirection direction, const SearchLimits& limits) {
  std::vector<std::uint32_t> positions(graph.node_bound(), kNoPosition);
  for (std::size_t p = 0; p < scope.size(); ++p) {
    TOVLEX_CHECK(scope[p] < positions.size(), "scope node beyond the node-index bound");
    positions[scope[p]] = static_cast<std::uint32_t>(p);
  }
  // The arcs one edge adds: none when its type is filtered out, an end lies outside the scope or
  // it is a self-loop; else as the direction says (Both: one into each end's list).
  auto arcs_of = [&](std::uint32_t source, std::uint32_t target, InternedKey type, auto&& arc) {
    if (!key_admitted(relationship_types, type)) return;
    if (source >= positions.size() || target >= positions.size()) return;
    const std::uint32_t ps = positions[source];
    const std::uint32_t pt = positions[target];
    if (ps == kNoPosition || pt == kNoPosition || ps == pt) return;
    switch (direction) {
      case AdjacencyDirection::Both:
        arc(ps, pt);
        arc(pt, ps);
        break;
      case AdjacencyDirection::Outgoing: arc(ps, pt); break;
      case AdjacencyDirection::Incoming: arc(pt, ps); break;
    }
  };
  // Two passes over the edges, the same ones each time: the first sizes every row, the second
  // fills them, so the rows share one array and nothing grows while it is filled. Edges kept in
  // memory are split into slot ranges walked on the query pool; the order arcs land in a row
  // then varies, which the sort below evens out.
  const NodeGraph* slots = graph.backend.memory_edge_slots();
  auto for_each_arc = [&](auto&& arc) {
    if (slots != nullptr) {
      const std::optional<EdgeData>* weights = slots->edge_weights();
      const EdgeLinks* links = slots->edge_links();
      parallel::for_each_chunk(slots->edge_slot_count(), kScopedEdgeChunk,
                               [&](const parallel::Chunk& chunk) {
        if (chunk.begin > 0 && chunk.begin % kScopedEdgeCheckInterval == 0) {
          throw_if_limit_reached(limits);
        }
        for (std::size_t e = chunk.begin; e < chunk.end; ++e) {
          if (!weights[e].has_value()) continue;
          arcs_of(links[e].node[0], links[e].node[1], weights[e]->connection_type, arc);
        }
      });
      return;
    }
    std::uint64_t counted = 0;
    AllEdgesIter edges = graph.backend.all_edges();
    while (auto e = edges.next()) {
      if (++counted % kScopedEdgeCheckInterval == 0) throw_if_limit_reached(limits);
      const auto& [source, target, type] = *e;
      arcs_of(source, target, type, arc);
    }
  };
  const std::size_t n = scope.size();
  std::vector<std::uint64_t> offsets(n + 1, 0);
  for_each_arc(
      [&](std::uint32_t from, std::uint32_t) {
        std::atomic_ref<std::uint64_t>(offsets[from + 1]).fetch_add(1, std::memory_order_relaxed);
      });
  for (std::size_t p = 0; p < n; ++p) offsets[p + 1] += offsets[p];
  std::vector<std::uint32_t> targets(offsets[n]);
  std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for_each_arc(
      [&](std::uint32_t from, std::uint32_t to) {
        targets[std::atomic_ref<std::uint64_t>(fill[from]).fetch_add(1, std::memory_order_relaxed)] =
            to;
      });
  return ScopedAdjacency{std::move(scope), sorted_unique_rows(offsets, targets)};
}

}  // namespace tovlex::graph_algorithms
