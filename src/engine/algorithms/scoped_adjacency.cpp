#include "engine/algorithms/scoped_adjacency.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::graph_algorithms {

namespace {
constexpr std::uint64_t kScopedEdgeCheckInterval = std::uint64_t{1} << 20;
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

ScopedAdjacency build_scoped_adjacency(const DirGraph& graph, std::vector<std::uint32_t> scope,
                                       const TypeKeys* relationship_types,
                                       AdjacencyDirection direction, const SearchLimits& limits) {
  std::vector<std::uint32_t> positions(graph.node_bound(), kNoPosition);
  for (std::size_t p = 0; p < scope.size(); ++p) {
    TOVLEX_CHECK(scope[p] < positions.size(), "scope node beyond the node-index bound");
    positions[scope[p]] = static_cast<std::uint32_t>(p);
  }
  // Two passes over the edges, the same ones in the same order: the first sizes every row, the
  // second fills them, so the rows share one array and nothing grows while it is filled.
  std::uint64_t counted = 0;
  auto for_each_arc = [&](auto&& arc) {
    AllEdgesIter edges = graph.backend.all_edges();
    while (auto e = edges.next()) {
      ++counted;
      if (counted % kScopedEdgeCheckInterval == 0) throw_if_limit_reached(limits);
      const auto& [source, target, type] = *e;
      if (!key_admitted(relationship_types, type)) continue;
      if (source >= positions.size() || target >= positions.size()) continue;
      const std::uint32_t ps = positions[source];
      const std::uint32_t pt = positions[target];
      if (ps == kNoPosition || pt == kNoPosition || ps == pt) continue;
      switch (direction) {
        case AdjacencyDirection::Both:
          arc(ps, pt);
          arc(pt, ps);
          break;
        case AdjacencyDirection::Outgoing: arc(ps, pt); break;
        case AdjacencyDirection::Incoming: arc(pt, ps); break;
      }
    }
  };
  const std::size_t n = scope.size();
  std::vector<std::uint64_t> offsets(n + 1, 0);
  for_each_arc([&](std::uint32_t from, std::uint32_t) { ++offsets[from + 1]; });
  for (std::size_t p = 0; p < n; ++p) offsets[p + 1] += offsets[p];
  std::vector<std::uint32_t> targets(offsets[n]);
  std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for_each_arc([&](std::uint32_t from, std::uint32_t to) { targets[fill[from]++] = to; });
  // Each row sorted and its repeats dropped; the rows move down over the gaps left behind.
  std::uint64_t write = 0;
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint64_t begin = offsets[p];
    const std::uint64_t end = offsets[p + 1];
    offsets[p] = write;
    std::sort(targets.begin() + static_cast<std::ptrdiff_t>(begin),
              targets.begin() + static_cast<std::ptrdiff_t>(end));
    for (std::uint64_t k = begin; k < end; ++k) {
      if (k > begin && targets[k] == targets[k - 1]) continue;
      targets[write++] = targets[k];
    }
  }
  offsets[n] = write;
  targets.resize(write);
  targets.shrink_to_fit();
  return ScopedAdjacency{std::move(scope), NeighbourRows(std::move(offsets), std::move(targets))};
}

}  // namespace tovlex::graph_algorithms
