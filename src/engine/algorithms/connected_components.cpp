#include "engine/algorithms/connected_components.h"

#include <algorithm>

#include "engine/algorithms/scoped_adjacency.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::graph_algorithms {

namespace {

constexpr std::uint64_t kComponentEdgeCheckInterval = std::uint64_t{1} << 20;
constexpr std::uint64_t kOutsideScope = ~std::uint64_t{0};

std::uint64_t find_root(std::vector<std::uint64_t>& parent, std::uint64_t x) {
  while (parent[x] != x) {
    parent[x] = parent[parent[x]];
    x = parent[x];
  }
  return x;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> connected_components(
    const DirGraph& graph, const std::optional<std::vector<std::string>>& node_types,
    const std::optional<TypeKeys>& relationship_types, const SearchLimits& limits) {
  const std::vector<std::uint32_t> scope =
      scoped_node_set(graph, node_types, relationship_types);
  if (scope.empty()) return {};

  std::vector<std::uint64_t> positions(graph.node_bound(), kOutsideScope);
  for (std::size_t p = 0; p < scope.size(); ++p) positions[scope[p]] = p;
  std::vector<std::uint64_t> parent(scope.size());
  for (std::size_t p = 0; p < scope.size(); ++p) parent[p] = p;
  std::vector<std::uint8_t> rank(scope.size(), 0);

  const TypeKeys* keys = relationship_types ? &*relationship_types : nullptr;
  std::uint64_t counted = 0;
  AllEdgesIter edges = graph.backend.all_edges();
  while (auto e = edges.next()) {
    ++counted;
    if (counted % kComponentEdgeCheckInterval == 0) throw_if_limit_reached(limits);
    const auto& [source, target, type] = *e;
    if (!key_admitted(keys, type)) continue;
    if (source >= positions.size() || target >= positions.size()) continue;
    const std::uint64_t ps = positions[source];
    const std::uint64_t pt = positions[target];
    if (ps == kOutsideScope || pt == kOutsideScope) continue;
    const std::uint64_t rs = find_root(parent, ps);
    const std::uint64_t rt = find_root(parent, pt);
    if (rs == rt) continue;
    if (rank[rs] < rank[rt]) {
      parent[rs] = rt;
    } else {
      parent[rt] = rs;
      if (rank[rs] == rank[rt]) ++rank[rs];
    }
  }

  // Groups in order of their first member's position, then a stable sort by size: equal sizes
  // keep that order.
  std::vector<std::size_t> group_of_root(scope.size(), kOutsideScope);
  std::vector<std::vector<std::uint32_t>> groups;
  for (std::size_t p = 0; p < scope.size(); ++p) {
    const std::uint64_t root = find_root(parent, p);
    if (group_of_root[root] == kOutsideScope) {
      group_of_root[root] = groups.size();
      groups.emplace_back();
    }
    groups[group_of_root[root]].push_back(scope[p]);
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return groups;
}

std::vector<std::vector<std::uint32_t>> connected_components_entry(const DirGraph& graph,
                                                                   const SearchLimits& limits) {
  ReaderRegistration reader(graph);
  return connected_components(graph, std::nullopt, std::nullopt, limits);
}

}  // namespace tovlex::graph_algorithms
