/*
 * Checks which shortest paths the search lists between two nodes, in what order, and when it
 * stops. The tests build small graphs through two helpers and compare the node lists or hop counts
 * that come back, calling either shortest_path_for_match or all_shortest_paths, which also takes
 * the direction as an argument. Together they pin down that a path is identified by its nodes and
 * not by its edges, that the result is capped, and that a cancelled search returns nothing rather
 * than a part of the answer.
 */
#include "engine/algorithms/all_shortest_paths.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"

namespace tovlex::graph_algorithms {
namespace all_shortest_paths_test {

using Nodes = std::vector<std::uint32_t>;

// The id is taken from the node count before the insertion, so ids run 1, 2, 3 and stay distinct
// as long as no node is removed. Paths hold the returned index, not this id.
std::uint32_t node(DirGraph& g) {
  return testing::add_node(g, "N", Value::int64(static_cast<std::int64_t>(g.node_total()) + 1));
}

void link(DirGraph& g, std::uint32_t from, std::uint32_t to, const std::string& type = "R") {
  g.backend.add_edge(from, to, EdgeData(g.interner.intern(type), {}));
}

std::vector<Nodes> node_lists(const ShortestPathSet& set) {
  std::vector<Nodes> out;
  for (const ShortestPathEntry& e : set) out.push_back(e.nodes);
  return out;
}

// s -> a -> t and s -> b -> t.
struct Diamond {
  DirGraph g;
  std::uint32_t s, a, b, t;
  Diamond() {
    s = node(g);
    a = node(g);
    b = node(g);
    t = node(g);
    link(g, s, a);
    link(g, s, b);
    link(g, a, t);
    link(g, b, t);
  }
};

TEST(AllShortestPaths, ListsEveryShortestPathInTheSearchOrder) {
  Diamond f;
  const ShortestPathSet got = shortest_path_for_match(f.g, f.s, f.t, std::nullopt, {});
  ASSERT_EQ(got.size(), 2u);
  for (const ShortestPathEntry& e : got) EXPECT_EQ(e.hops, 2u);
  // The enumeration is last in, first out: the first path runs through the neighbour of s that
  // the walk listed last.
  const Nodes order = collect_neighbors_outgoing(f.g, f.s, nullptr);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(got[0].nodes, (Nodes{f.s, order[1], f.t}));
  EXPECT_EQ(got[1].nodes, (Nodes{f.s, order[0], f.t}));
  // A second search must give the same paths in the same order.
  EXPECT_EQ(shortest_path_for_match(f.g, f.s, f.t, std::nullopt, {}), got);
}

TEST(AllShortestPaths, SameNodeIsOneEmptyPath) {
  Diamond f;
  // Start and end being equal is settled before the types matter: the empty type list, which finds
  // nothing between different nodes, still gives one path of one node and 0 hops.
  EXPECT_EQ(shortest_path_for_match(f.g, f.a, f.a, std::vector<std::string>{}, {}),
            (ShortestPathSet{{{f.a}, 0}}));
}

TEST(AllShortestPaths, DirectionAndTypesDecideWhatIsFound) {
  Diamond f;
  // Closes the diamond into a cycle with a second type, so that t reaches s directly only if BACK
  // is admitted.
  link(f.g, f.t, f.s, "BACK");
  struct Case {
    const char* name;
    std::uint32_t from, to;
    std::optional<std::vector<std::string>> types;
    bool directed;
    std::vector<Nodes> want;
  };
  const std::vector<Case> cases = {
      {"directed ignores the back edge", f.t, f.s, std::vector<std::string>{"R"}, true, {}},
      {"directed uses the back edge", f.t, f.s, std::nullopt, true, {{f.t, f.s}}},
      {"undirected walks back along R", f.t, f.a, std::vector<std::string>{"R"}, false,
       {{f.t, f.a}}},
      {"undirected finds both middle routes", f.a, f.b, std::vector<std::string>{"R"}, false,
       {{f.a, f.s, f.b}, {f.a, f.t, f.b}}},
      {"empty type list finds nothing", f.s, f.t, std::vector<std::string>{}, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<Nodes> got = node_lists(all_shortest_paths(f.g, c.from, c.to, c.types, {}, c.directed));
    // These cases check which paths are found, not their order. The expected lists must therefore
    // be written in ascending order of their node indices, as the route through s before the one
    // through t is.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(AllShortestPaths, ParallelRelationshipsDoNotRepeatAPath) {
  DirGraph g;
  const std::uint32_t a = node(g), b = node(g), c = node(g);
  // Two edges on each hop allow 2 * 2 = 4 edge sequences, all over the same nodes, so a single
  // path is expected.
  link(g, a, b);
  link(g, a, b);
  link(g, b, c);
  link(g, b, c);
  for (bool directed : {true, false}) {
    EXPECT_EQ(node_lists(all_shortest_paths(g, a, c, std::nullopt, {}, directed)),
              (std::vector<Nodes>{{a, b, c}}))
        << "directed=" << directed;
  }
}

TEST(AllShortestPaths, StopsAtTheCap) {
  // Five layers of four nodes between s and t: 4^5 = 1024 shortest paths.
  DirGraph g;
  const std::uint32_t s = node(g);
  Nodes previous{s};
  for (int layer = 0; layer < 5; ++layer) {
    Nodes current;
    for (int i = 0; i < 4; ++i) current.push_back(node(g));
    for (std::uint32_t p : previous)
      for (std::uint32_t c : current) link(g, p, c);
    previous = current;
  }
  const std::uint32_t t = node(g);
  for (std::uint32_t p : previous) link(g, p, t);

  const ShortestPathSet got = shortest_path_for_match(g, s, t, std::nullopt, {});
  // The result must be filled exactly to the cap, so the graph needs at least that many paths. If
  // the cap grows beyond 1024, add a layer or widen the layers.
  ASSERT_EQ(got.size(), kMaxShortestPaths);
  const std::vector<Nodes> lists = node_lists(got);
  const std::set<Nodes> distinct(lists.begin(), lists.end());
  // Repeated paths could fill the cap as well, so the lists are also checked to be distinct.
  EXPECT_EQ(distinct.size(), kMaxShortestPaths);
  for (const ShortestPathEntry& e : got) {
    // Five layers take five hops, and the link to t is the sixth.
    EXPECT_EQ(e.hops, 6u);
    EXPECT_EQ(e.nodes.front(), s);
    EXPECT_EQ(e.nodes.back(), t);
  }
}

TEST(AllShortestPaths, ALimitReachedDuringTheSearchGivesNothing) {
  DirGraph g;
  Nodes chain;
  for (int i = 0; i < 2500; ++i) chain.push_back(node(g));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) link(g, chain[i], chain[i + 1]);
  // The run without limits shows first that the 2499-hop path exists, so the empty result below
  // can only come from the cancel flag, which is already raised when that search starts.
  ASSERT_EQ(shortest_path_for_match(g, chain.front(), chain.back(), std::nullopt, {}).size(), 1u);
  CancelFlag cancel;
  cancel.cancel();
  SearchLimits limits;
  limits.cancel = &cancel;
  EXPECT_TRUE(shortest_path_for_match(g, chain.front(), chain.back(), std::nullopt, limits).empty());
}

}  // namespace
}  // namespace tovlex::graph_algorithms
