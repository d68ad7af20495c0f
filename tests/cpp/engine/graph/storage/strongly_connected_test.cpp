// Neighbour cursors on the in-memory backends and strongly connected components on the
// container and cursor variants.
#include "engine/graph/storage/strongly_connected.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/storage/graph_backend.h"

namespace tovlex {
namespace strongly_connected_test {

using U32s = std::vector<std::uint32_t>;
using Components = std::vector<U32s>;

NodeData plain_node(int i) {
  return NodeData::inline_node(Value::int64(i), Value::null(), InternedKey::from_name("N"), {});
}

EdgeData typed(const char* type) { return EdgeData(InternedKey::from_name(type)); }

// The cursor is taken by value and run until it yields nothing, so the result holds the neighbours
// in exactly the order the walk produced them, repeats included.
U32s drain(NeighborCursor c) {
  U32s out;
  while (auto n = c.next()) out.push_back(*n);
  return out;
}

// A memory graph of `nodes` nodes with `edges` added in order, and a fork over the same graph.
struct TwoBackends {
  // Starts as an empty graph; the constructor lends it to a temporary backend for building and
  // then puts the filled graph back here, where both members below are made from it.
  Arc<MemoryGraph> base = make_arc<MemoryGraph>();
  GraphBackend memory;
  GraphBackend fork;
  TwoBackends(int nodes, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges,
              std::vector<std::uint32_t> removed_nodes = {}) {
    {
      // Moved rather than copied, so this struct holds no second reference to the graph while
      // nodes and edges are being added.
      GraphBackend b = GraphBackend::memory(std::move(base));
      for (int i = 0; i < nodes; ++i) b.add_node(plain_node(i));
      for (auto [s, t] : edges) b.add_edge(s, t, typed("R"));
      // Runs after the edges are in, so a removed node may already have edges, and its index stays
      // behind as a vacant slot.
      for (std::uint32_t n : removed_nodes) b.remove_node(n);
      // The move above gave the handle away, so it is fetched back before the two backends are
      // built. The enclosing block then ends the temporary backend's own hold on the graph.
      base = std::get<Arc<MemoryGraph>>(b.variant());
    }
    memory = GraphBackend::memory(base);
    fork = GraphBackend::forked(base);
  }
};

TEST(NeighborCursors, WalkNewestEdgeFirstAndReportASelfLoopOnceUndirected) {
  // a=0 with a self-loop added first, then a->b, a->c, a->c again; d=3 isolated.
  TwoBackends g(4, {{0, 0}, {0, 1}, {0, 2}, {0, 2}});
  for (const GraphBackend* b : {&g.memory, &g.fork}) {
    // Edges leave 0 in the order 0, 1, 2, 2, so newest first reads 2, 2, 1, 0. Parallel edges each
    // give their own entry.
    EXPECT_EQ(drain(b->neighbors_directed(0, Direction::Outgoing)), (U32s{2, 2, 1, 0}));
    EXPECT_EQ(drain(b->neighbors_directed(0, Direction::Incoming)), (U32s{0}));
    // The self-loop is both an outgoing and an incoming edge of node 0, yet its 0 may appear just
    // once here.
    EXPECT_EQ(drain(b->neighbors_undirected(0)), (U32s{2, 2, 1, 0}));
    EXPECT_EQ(drain(b->neighbors_undirected(2)), (U32s{0, 0}));
    EXPECT_TRUE(drain(b->neighbors_undirected(3)).empty());
    // An index beyond the last slot gives an empty walk instead of an error.
    EXPECT_TRUE(drain(b->neighbors_directed(99, Direction::Outgoing)).empty());
  }
}

TEST(NeighborCursors, NeighborEdgesFilterByTypeAndNodesInSetSkipVacantSlots) {
  auto base = make_arc<MemoryGraph>();
  GraphBackend b = GraphBackend::memory(std::move(base));
  for (int i = 0; i < 6; ++i) b.add_node(plain_node(i));
  const std::uint32_t knows = b.add_edge(0, 1, typed("KNOWS"));
  b.add_edge(0, 2, typed("LIKES"));
  // Vacates slot 5 while the set below still names it, so the set walk has to drop 5 and yield
  // only 2.
  b.remove_node(5);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  NeighborEdgeIter it = b.neighbor_edges(0, Direction::Outgoing, InternedKey::from_name("KNOWS"));
  while (auto pe = it.next()) seen.push_back(*pe);
  // Each pair is the neighbour followed by the edge's index.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, knows}}));

  const absl::flat_hash_set<std::uint32_t> set = {5, 2};
  U32s members;
  NodeSetIter nodes = b.nodes_in_set(set);
  while (auto n = nodes.next()) members.push_back(*n);
  EXPECT_EQ(members, (U32s{2}));
  EXPECT_THROW(GraphBackend::forked(make_arc<MemoryGraph>()).as_stable_digraph(), InternalError);
}

// Compares exact vectors, so the order of the components and of their members both count. With 0
// and 1 in a cycle and 1 -> 2 leaving it, memory lists the sink {2} first, while the fork lists
// {0, 1} first.
TEST(StronglyConnectedComponents, EachVariantKeepsItsOwnOrder) {
  TwoBackends g(3, {{0, 1}, {1, 0}, {1, 2}});
  EXPECT_EQ(strongly_connected_components(g.memory), (Components{{2}, {0, 1}}));
  EXPECT_EQ(strongly_connected_components(g.fork), (Components{{0, 1}, {2}}));

  TwoBackends empty(0, {});
  EXPECT_TRUE(strongly_connected_components(empty.memory).empty());
  EXPECT_TRUE(strongly_connected_components(empty.fork).empty());
}

// The partition by mutual reachability, each component sorted, the components sorted.
std::set<U32s> brute_force_partition(int nodes, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges,
                                     const std::set<std::uint32_t>& removed) {
  std::vector<std::vector<bool>> reach(nodes, std::vector<bool>(nodes, false));
  // A node reaches itself even without edges, which makes an isolated node a component of its own.
  for (int i = 0; i < nodes; ++i) reach[i][i] = true;
  for (auto [s, t] : edges) reach[s][t] = true;
  // Transitive closure by Warshall's method: k, the intermediate node, must be the outermost loop,
  // or longer paths could be missed.
  for (int k = 0; k < nodes; ++k)
    for (int i = 0; i < nodes; ++i)
      for (int j = 0; j < nodes; ++j)
        if (reach[i][k] && reach[k][j]) reach[i][j] = true;
  std::set<U32s> parts;
  for (int i = 0; i < nodes; ++i) {
    if (removed.contains(i)) continue;
    U32s part;
    for (int j = 0; j < nodes; ++j) {
      if (!removed.contains(j) && reach[i][j] && reach[j][i]) part.push_back(j);
    }
    // Each member of a component builds the same ascending list, and the set keeps one of them:
    // with 0 <-> 1, both i = 0 and i = 1 insert {0, 1}.
    parts.insert(part);
  }
  return parts;
}

std::set<U32s> normalised(Components components) {
  std::set<U32s> out;
  for (U32s& c : components) {
    std::sort(c.begin(), c.end());
    out.insert(c);
  }
  return out;
}

TEST(StronglyConnectedComponents, BothVariantsPartitionLikeMutualReachability) {
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t n) {
    // Unsigned arithmetic wraps, and the fixed seed repeats the same number sequence on each run.
    // The low eight bits are dropped below because they have short periods in such a generator.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int round = 0; round < 40; ++round) {
    const int nodes = 1 + static_cast<int>(next(12));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
    const int edge_count = static_cast<int>(next(3 * nodes));
    for (int e = 0; e < edge_count; ++e) edges.emplace_back(next(nodes), next(nodes));
    // Removing a node removes its edges too; the reference graph must not keep them.
    std::set<std::uint32_t> removed;
    // At least two nodes survive a removal, and smaller graphs skip the draw altogether.
    if (nodes > 2 && next(2) == 0) removed.insert(next(nodes));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
    for (auto e : edges) {
      if (!removed.contains(e.first) && !removed.contains(e.second)) kept.push_back(e);
    }
    TwoBackends g(nodes, edges, U32s(removed.begin(), removed.end()));
    const std::set<U32s> want = brute_force_partition(nodes, kept, removed);
    EXPECT_EQ(normalised(strongly_connected_components(g.memory)), want) << "round " << round;
    EXPECT_EQ(normalised(strongly_connected_components(g.fork)), want) << "round " << round;
  }
}

}  // namespace strongly_connected_test
}  // namespace tovlex
