/*
 * Checks bidirectional_bfs_path, and the neighbour walks beneath it, on graphs built in memory by
 * the helpers node and link. Tests with a single right answer compare the whole node list, which
 * runs from source to target in every direction mode. Where several shortest paths may exist, they
 * check length, endpoints and, through is_walk, that each step is a real relationship. The
 * random-graph test takes its expected lengths from plain_bfs_hops, a one-sided search that shares
 * only for_each_neighbor with these checks.
 */
#include "engine/algorithms/bidirectional_shortest_path.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"

namespace tovlex::graph_algorithms {
namespace bidirectional_shortest_path_test {

using Nodes = std::vector<std::uint32_t>;
using testing::add_node;

// The type name is interned in the same graph that receives the edge. Repeated calls with equal
// arguments add parallel edges, which several tests rely on.
std::uint32_t link(DirGraph& g, std::uint32_t from, std::uint32_t to, const std::string& type) {
  return g.backend.add_edge(from, to, EdgeData(g.interner.intern(type), {}));
}

// The id value is the node count plus one, so successive calls on one graph give 1, 2, 3 and never
// repeat while nodes are only added.
std::uint32_t node(DirGraph& g, const std::string& type) {
  return add_node(g, type, Value::int64(static_cast<std::int64_t>(g.node_total()) + 1));
}

// True when consecutive nodes of `path` are joined by a relationship that the direction allows.
bool is_walk(const DirGraph& g, const Nodes& path, AdjacencyDirection d) {
  // Writing the bound as i + 1 < size avoids unsigned wrap-around on an empty path. Paths of zero
  // or one node pass without any check, so callers must test the endpoints themselves.
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    bool found = false;
    for_each_neighbor(g, path[i], d, nullptr, [&](std::uint32_t v) {
      // Once true, found stays true, so a later neighbour cannot undo a match.
      found = found || v == path[i + 1];
      return !found;
    });
    if (!found) return false;
  }
  return true;
}

PathSearchOptions options(AdjacencyDirection d) {
  PathSearchOptions o;
  o.direction = d;
  return o;
}

// a -> b -> c -> d, plus a shortcut a -S-> c.
struct Chain {
  DirGraph g;
  std::uint32_t a, b, c, d;
  Chain() {
    a = node(g, "N");
    // The only node of another type, which lets the via_types cases tell b apart from the rest.
    b = node(g, "Hub");
    c = node(g, "N");
    d = node(g, "N");
    link(g, a, b, "R");
    link(g, b, c, "R");
    link(g, c, d, "R");
    link(g, a, c, "S");
  }
};

TEST(BidirectionalShortestPath, DirectionDecidesWhichRelationshipsCarryThePath) {
  Chain f;
  struct Case {
    const char* name;
    std::uint32_t from, to;
    AdjacencyDirection dir;
    std::optional<Nodes> want;
  };
  // From a to d the shortcut gives two hops (a, c, d) against three through b. No edge leaves d,
  // so d to a has a path only when edges may be followed backwards.
  const std::vector<Case> cases = {
      {"outgoing along the edges", f.a, f.d, AdjacencyDirection::Outgoing, Nodes{f.a, f.c, f.d}},
      {"outgoing against the edges", f.d, f.a, AdjacencyDirection::Outgoing, std::nullopt},
      {"incoming against the edges", f.d, f.a, AdjacencyDirection::Incoming, Nodes{f.d, f.c, f.a}},
      {"incoming along the edges", f.a, f.d, AdjacencyDirection::Incoming, std::nullopt},
      {"both ways", f.d, f.a, AdjacencyDirection::Both, Nodes{f.d, f.c, f.a}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bidirectional_bfs_path(f.g, c.from, c.to, options(c.dir)), c.want) << c.name;
  }
}

TEST(BidirectionalShortestPath, ConnectionTypesFilterTheRelationships) {
  Chain f;
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> types;
    std::optional<Nodes> want;
  };
  // An absent filter and an empty list are opposites: nullopt admits every type, an empty vector
  // none. With S alone the search gets from a to c and stops there, because c -> d is of type R.
  const std::vector<Case> cases = {
      {"no filter takes the shortcut", std::nullopt, Nodes{f.a, f.c, f.d}},
      {"R only goes the long way", std::vector<std::string>{"R"}, Nodes{f.a, f.b, f.c, f.d}},
      {"S alone cannot reach d", std::vector<std::string>{"S"}, std::nullopt},
      {"either type", std::vector<std::string>{"S", "R"}, Nodes{f.a, f.c, f.d}},
      {"an empty list admits nothing", std::vector<std::string>{}, std::nullopt},
      {"an unknown type matches nothing", std::vector<std::string>{"NOPE"}, std::nullopt},
  };
  for (const Case& c : cases) {
    PathSearchOptions o = options(AdjacencyDirection::Outgoing);
    o.connection_types = c.types;
    EXPECT_EQ(bidirectional_bfs_path(f.g, f.a, f.d, o), c.want) << c.name;
  }
}

TEST(BidirectionalShortestPath, ViaTypesLimitOnlyTheIntermediateNodes) {
  Chain f;
  struct Case {
    const char* name;
    std::uint32_t from, to;
    std::vector<std::string> via;
    std::optional<Nodes> want;
  };
  // Every route from a to d passes c, an N, so allowing only Hub leaves none. A direct
  // relationship has no intermediate node and therefore survives even an empty list.
  const std::vector<Case> cases = {
      // b is the only Hub; the endpoints are N and still reachable.
      {"through a hub", f.a, f.c, {"Hub"}, Nodes{f.a, f.c}},
      {"no N may be passed", f.a, f.d, {"Hub"}, std::nullopt},
      {"N may be passed", f.a, f.d, {"N"}, Nodes{f.a, f.c, f.d}},
      {"an empty via list leaves only direct relationships", f.a, f.c, {}, Nodes{f.a, f.c}},
      {"an empty via list blocks two hops", f.b, f.d, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    PathSearchOptions o = options(AdjacencyDirection::Outgoing);
    o.via_types = c.via;
    EXPECT_EQ(bidirectional_bfs_path(f.g, c.from, c.to, o), c.want) << c.name;
  }
}

TEST(BidirectionalShortestPath, SameSourceAndTargetIgnoresTheLimits) {
  Chain f;
  CancelFlag cancel;
  cancel.cancel();
  PathSearchOptions o = options(AdjacencyDirection::Outgoing);
  // The limits hold a pointer to the flag, so the flag must outlive every search made with these
  // options.
  o.limits.cancel = &cancel;
  // Either this empty list or the raised flag would rule out a real search; the one-node answer
  // shows that equal endpoints are settled first.
  o.connection_types = std::vector<std::string>{};
  EXPECT_EQ(bidirectional_bfs_path(f.g, f.b, f.b, o), Nodes{f.b});
}

TEST(BidirectionalShortestPath, TiesGiveAShortestPathAndTheSameOneEachTime) {
  DirGraph g;
  const std::uint32_t s = node(g, "N"), a = node(g, "N"), b = node(g, "N"), t = node(g, "N");
  link(g, s, a, "R");
  link(g, s, b, "R");
  link(g, a, t, "R");
  link(g, b, t, "R");
  const auto first = bidirectional_bfs_path(g, s, t, options(AdjacencyDirection::Outgoing));
  // Stops the test here if there is no path, since the lines below dereference the optional.
  ASSERT_TRUE(first.has_value());
  // Both s-a-t and s-b-t have three nodes. Which one is returned is left open; only repeatability
  // is required.
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(first->front(), s);
  EXPECT_EQ(first->back(), t);
  EXPECT_TRUE(is_walk(g, *first, AdjacencyDirection::Outgoing));
  EXPECT_EQ(bidirectional_bfs_path(g, s, t, options(AdjacencyDirection::Outgoing)), first);
}

TEST(BidirectionalShortestPath, ParallelRelationshipsAndSelfLoopsChangeNothing) {
  DirGraph g;
  const std::uint32_t a = node(g, "N"), b = node(g, "N"), c = node(g, "N");
  link(g, a, b, "R");
  link(g, a, b, "R");
  link(g, b, b, "R");
  link(g, b, c, "R");
  link(g, c, c, "R");
  for (AdjacencyDirection d : {AdjacencyDirection::Outgoing, AdjacencyDirection::Both}) {
    // The parentheses around the braced list keep its commas from being read as macro argument
    // separators.
    EXPECT_EQ(bidirectional_bfs_path(g, a, c, options(d)), (Nodes{a, b, c}));
  }
  EXPECT_EQ(bidirectional_bfs_path(g, c, a, options(AdjacencyDirection::Incoming)),
            (Nodes{c, b, a}));
}

TEST(BidirectionalShortestPath, LongPathsAreBuiltFromBothHalves) {
  DirGraph g;
  Nodes chain;
  for (int i = 0; i < 9; ++i) chain.push_back(node(g, "N"));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) link(g, chain[i], chain[i + 1], "R");
  // Nine nodes in a single line allow just one path, so full equality also catches a meeting node
  // that is repeated or dropped, or a half joined in the wrong order.
  EXPECT_EQ(bidirectional_bfs_path(g, chain.front(), chain.back(),
                                   options(AdjacencyDirection::Outgoing)),
            chain);
}

TEST(BidirectionalShortestPath, ALimitReachedDuringTheSearchGivesNoPath) {
  // Long enough for the limits to be looked at (every 1000 expanded nodes).
  DirGraph g;
  Nodes chain;
  for (int i = 0; i < 2500; ++i) chain.push_back(node(g, "N"));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) link(g, chain[i], chain[i + 1], "R");
  PathSearchOptions o = options(AdjacencyDirection::Outgoing);
  // This run without limits proves that a path exists, so the empty results below can only come
  // from the limits.
  ASSERT_TRUE(bidirectional_bfs_path(g, chain.front(), chain.back(), o).has_value());

  CancelFlag cancel;
  cancel.cancel();
  o.limits.cancel = &cancel;
  EXPECT_EQ(bidirectional_bfs_path(g, chain.front(), chain.back(), o), std::nullopt);

  // Fresh options keep the cancel flag out of this run, leaving the expired deadline as the only
  // reason to stop.
  PathSearchOptions timed = options(AdjacencyDirection::Outgoing);
  timed.limits.deadline = Deadline::at(Deadline::Clock::now() - std::chrono::seconds(2),
                                       Deadline::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(bidirectional_bfs_path(g, chain.front(), chain.back(), timed), std::nullopt);
}

// Hop counts of a plain breadth-first walk from `from`, -1 where unreached.
std::vector<int> plain_bfs_hops(const DirGraph& g, std::uint32_t from, AdjacencyDirection d) {
  // Sized by node_bound because node indices are used directly as subscripts.
  std::vector<int> hops(g.node_bound(), -1);
  std::vector<std::uint32_t> queue{from};
  hops[from] = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    // Copied out, since push_back in the callback may reallocate the queue; for the same reason
    // the loop uses an index and not an iterator.
    const std::uint32_t u = queue[head];
    for_each_neighbor(g, u, d, nullptr, [&](std::uint32_t v) {
      // The queue is in order of hop count, so the first visit sets the shortest distance, and
      // parallel edges and self-loops are ignored. On Chain, outgoing from a, this gives a 0, b 1,
      // c 1, d 2.
      if (hops[v] < 0) {
        hops[v] = hops[u] + 1;
        queue.push_back(v);
      }
      return true;
    });
  }
  return hops;
}

// Searches reuse their visit marks from one search to the next, on this graph and on others of
// another size: every pair must still get the length a fresh walk gives, and a real walk.
TEST(BidirectionalShortestPath, SuccessiveSearchesOverSeveralGraphsMatchAPlainWalk) {
  auto random_graph = [](int n, int edges, std::uint32_t seed) {
    auto g = std::make_unique<DirGraph>();
    Nodes nodes;
    for (int i = 0; i < n; ++i) nodes.push_back(node(*g, "N"));
    std::uint32_t state = seed;
    auto next = [&] {
      // A linear congruential step that wraps modulo 2^32. The low bits of such a generator repeat
      // quickly, so the shift drops eight of them before the modulo.
      state = state * 1664525u + 1013904223u;
      return state >> 8;
    };
    for (int e = 0; e < edges; ++e) link(*g, nodes[next() % n], nodes[next() % n], "R");
    return g;
  };
  const auto big = random_graph(60, 70, 7);
  // Ten edges cannot join twelve nodes, which takes at least eleven, so some pairs are unreachable
  // even in Both mode and the no-path branch is exercised.
  const auto small = random_graph(12, 10, 3);
  // The second round makes the search go from the small graph back to the big one, as well as from
  // big to small.
  for (int round = 0; round < 2; ++round) {
    for (const DirGraph* g : {big.get(), small.get()}) {
      for (const AdjacencyDirection d : {AdjacencyDirection::Outgoing, AdjacencyDirection::Both}) {
        for (std::uint32_t from = 0; from < g->node_bound(); ++from) {
          const std::vector<int> want = plain_bfs_hops(*g, from, d);
          for (std::uint32_t to = 0; to < g->node_bound(); ++to) {
            const std::optional<Nodes> path = bidirectional_bfs_path(*g, from, to, options(d));
            ASSERT_EQ(path.has_value(), want[to] >= 0) << from << " -> " << to;
            if (!path) continue;
            // A path of k nodes has k - 1 hops; when from equals to, that is one node and zero
            // hops.
            ASSERT_EQ(static_cast<int>(path->size()) - 1, want[to]) << from << " -> " << to;
            ASSERT_EQ(path->front(), from);
            ASSERT_EQ(path->back(), to);
            ASSERT_TRUE(is_walk(*g, *path, d)) << from << " -> " << to;
          }
        }
      }
    }
  }
}

TEST(NeighbourWalk, CollectedListsKeepOrFoldRepeatsAsDocumented) {
  DirGraph g;
  const std::uint32_t hub = node(g, "N"), x = node(g, "N"), y = node(g, "N"), z = node(g, "N");
  link(g, hub, y, "R");
  link(g, hub, x, "R");
  link(g, hub, x, "R");
  link(g, x, hub, "R");
  link(g, z, hub, "S");
  const TypeKeys only_r = connection_type_keys({"R"});

  // Two edges hub -> x give x twice. The result is sorted first, so its order is not part of the
  // check.
  Nodes out = collect_neighbors_outgoing(g, hub, nullptr);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (Nodes{x, x, y}));
  EXPECT_EQ(collect_neighbors_incoming(g, hub, &only_r), Nodes{x});
  // x touches hub through three relationships yet appears once. This list is compared unsorted,
  // and y was linked before x, so the order is checked too.
  EXPECT_EQ(collect_neighbors_both(g, hub, nullptr), (Nodes{x, y, z}));
  EXPECT_EQ(collect_neighbors_both(g, hub, &only_r), (Nodes{x, y}));

  // The unfiltered walk gives one entry per relationship, a self-loop once.
  link(g, y, y, "R");
  Nodes seen;
  for_each_neighbor(g, y, AdjacencyDirection::Both, nullptr, [&](std::uint32_t v) {
    seen.push_back(v);
    return true;
  });
  std::sort(seen.begin(), seen.end());
  // The loop on y is both outgoing and incoming but adds a single y; hub comes from the incoming
  // edge hub -> y.
  EXPECT_EQ(seen, (Nodes{hub, y}));
}

}  // namespace
}  // namespace tovlex::graph_algorithms
