/*
 * Gives the scoped nodes dense positions, joins the two ends of each admitted edge in a
 * union-find, then gathers the positions by root into groups of node indices. Edges come either
 * from the in-memory slots or from the backend's edge walk, and both paths go through the same
 * link filter. The two entry functions hold a ReaderRegistration while they work;
 * connected_components takes none itself. The strongly connected variant shares none of the
 * union-find: it calls the storage layer's algorithm and then removes internal nodes from its
 * answer.
 */
#include "engine/algorithms/connected_components.h"

#include <algorithm>

#include "engine/algorithms/scoped_adjacency.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/internal_nodes.h"
#include "engine/graph/storage/strongly_connected.h"

namespace tovlex::graph_algorithms {

namespace {

constexpr std::uint64_t kComponentEdgeCheckInterval = std::uint64_t{1} << 20;
// Serves two maps: a node outside the scope in `positions`, and a root without a group yet in
// `group_of_root`.
constexpr std::uint32_t kComponentOutside = ~std::uint32_t{0};

// Union-find over scope positions with path halving; a union hangs the higher root under the
// lower one.
struct ComponentForest {
  std::vector<std::uint32_t> parent;

  explicit ComponentForest(std::size_t n) : parent(n) {
    for (std::size_t p = 0; p < n; ++p) parent[p] = static_cast<std::uint32_t>(p);
  }
  std::uint32_t root(std::uint32_t x) {
    while (parent[x] != x) {
      // Each step points x at its grandparent, which shortens the chain for later lookups. With 3
      // -> 2 -> 1 -> 0, root(3) sets parent[3] to 1, moves to 1 and ends at 0.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    std::uint32_t ra = root(a);
    std::uint32_t rb = root(b);
    if (ra == rb) return;
    // Keeping the lower root means parent[x] never exceeds x, so chains cannot form a cycle and a
    // root is the lowest position of its set.
    if (ra > rb) std::swap(ra, rb);
    parent[rb] = ra;
  }
};

}  // namespace

std::vector<std::vector<std::uint32_t>> connected_components(
    const DirGraph& graph, const std::optional<std::vector<std::string>>& node_types,
    const std::optional<TypeKeys>& relationship_types, const SearchLimits& limits) {
  const std::vector<std::uint32_t> scope =
      scoped_node_set(graph, node_types, relationship_types);
  if (scope.empty()) return {};

  std::vector<std::uint32_t> positions(graph.node_bound(), kComponentOutside);
  for (std::size_t p = 0; p < scope.size(); ++p) {
    positions[scope[p]] = static_cast<std::uint32_t>(p);
  }
  ComponentForest forest(scope.size());
  const TypeKeys* keys = relationship_types ? &*relationship_types : nullptr;
  auto link = [&](std::uint32_t source, std::uint32_t target, InternedKey type) {
    if (!key_admitted(keys, type)) return;
    // Checked before the lookups below, since `positions` has node_bound() entries.
    if (source >= positions.size() || target >= positions.size()) return;
    const std::uint32_t ps = positions[source];
    const std::uint32_t pt = positions[target];
    // An edge with one end outside the scope joins nothing, so two scoped nodes linked only
    // through an outside node stay apart.
    if (ps == kComponentOutside || pt == kComponentOutside) return;
    forest.join(ps, pt);
  };
  // Edges kept in memory are read straight from their slots; other stores through the walk.
  if (const NodeGraph* slots = graph.backend.memory_edge_slots(); slots != nullptr) {
    const std::optional<EdgeData>* weights = slots->edge_weights();
    const EdgeLinks* links = slots->edge_links();
    const std::size_t slot_count = slots->edge_slot_count();
    for (std::size_t e = 0; e < slot_count; ++e) {
      if (e > 0 && e % kComponentEdgeCheckInterval == 0) throw_if_limit_reached(limits);
      // A slot without a value holds no live edge; this test must come before the connection type
      // is read from it.
      if (!weights[e].has_value()) continue;
      link(links[e].node[0], links[e].node[1], weights[e]->connection_type);
    }
  } else {
    std::uint64_t counted = 0;
    AllEdgesIter edges = graph.backend.all_edges();
    while (auto e = edges.next()) {
      ++counted;
      if (counted % kComponentEdgeCheckInterval == 0) throw_if_limit_reached(limits);
      const auto& [source, target, type] = *e;
      link(source, target, type);
    }
  }

  // Groups in order of their first member's position, then a stable sort by size: equal sizes
  // keep that order.
  std::vector<std::uint32_t> group_of_root(scope.size(), kComponentOutside);
  std::vector<std::vector<std::uint32_t>> groups;
  for (std::size_t p = 0; p < scope.size(); ++p) {
    const std::uint32_t root = forest.root(static_cast<std::uint32_t>(p));
    // With five scoped nodes and edges 1-3 and 2-4 the roots are 0, 1, 2, 1, 2, giving groups {0},
    // {1,3}, {2,4}; the sort then yields {1,3}, {2,4}, {0}.
    if (group_of_root[root] == kComponentOutside) {
      group_of_root[root] = static_cast<std::uint32_t>(groups.size());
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

std::vector<std::vector<std::uint32_t>> strongly_connected_components_entry(
    const DirGraph& graph, const SearchLimits& limits) {
  ReaderRegistration reader(graph);
  std::vector<std::vector<std::uint32_t>> components =
      strongly_connected_components(graph.backend, limits.cancel);
  // No relationship reaches a skill or recipe node (one is refused), so each is a component of
  // its own: leaving them out leaves every other component whole.
  const std::vector<std::uint32_t> internal = internal_nodes(graph);
  if (internal.empty()) return components;
  std::erase_if(components, [&](const std::vector<std::uint32_t>& component) {
    // The binary search relies on `internal` being in ascending order; larger components skip it.
    return component.size() == 1 &&
           std::binary_search(internal.begin(), internal.end(), component.front());
  });
  return components;
}

}  // namespace tovlex::graph_algorithms
