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
  std::vector<std::vector<std::uint32_t>> lists(scope.size());
  std::uint64_t counted = 0;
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
        lists[ps].push_back(pt);
        lists[pt].push_back(ps);
        break;
      case AdjacencyDirection::Outgoing: lists[ps].push_back(pt); break;
      case AdjacencyDirection::Incoming: lists[pt].push_back(ps); break;
    }
  }
  for (auto& list : lists) {
    if (list.size() < 2) continue;
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return ScopedAdjacency{std::move(scope), std::move(lists)};
}

}  // namespace tovlex::graph_algorithms
