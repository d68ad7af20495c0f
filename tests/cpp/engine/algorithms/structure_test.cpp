// Coreness, eccentricity and diameter, triangles and clustering coefficients, the dependency
// frontier and selection expansion on small graphs with known answers.
#include "engine/algorithms/structure.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/algorithms/dependency_frontier.h"
#include "engine/algorithms/selection_expansion.h"
#include "engine/selection/selection_expansion.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"

namespace tovlex::graph_algorithms {
namespace structure_test {

// Endpoints are node indices, not ids. The default type lets most cases write an arc as a bare
// pair such as {0, 1}, while the scoping and frontier tests name the type as a third value.
struct Arc2 {
  std::uint32_t from;
  std::uint32_t to;
  const char* type = "R";
};

// All nodes go in before the first edge, so node i has index i and id i, and each arc must name
// endpoints below `n`. Arcs are added one by one without merging, so parallel, reversed and self
// edges reach the algorithm under test as given.
DirGraph graph_of(std::uint32_t n, const std::vector<Arc2>& arcs, const char* type = "N") {
  DirGraph g;
  for (std::uint32_t i = 0; i < n; ++i) testing::add_node(g, type, Value::int64(i));
  for (const Arc2& a : arcs) g.backend.add_edge(a.from, a.to, EdgeData(g.interner.intern(a.type), {}));
  return g;
}

// Drops the node indices, so a comparison through this helper checks the values and their order.
// The expected lists are therefore written in ascending node order.
template <typename T>
std::vector<T> values_of(const std::vector<std::pair<std::uint32_t, T>>& pairs) {
  std::vector<T> out;
  for (const auto& p : pairs) out.push_back(p.second);
  return out;
}

// Shared by the runs that are meant to finish; StoppedRunsReturnNothing builds its own limits
// around a cancelled flag.
const SearchLimits kNoLimits{};

TEST(Structure, CorenessCases) {
  struct Case {
    const char* what;
    std::uint32_t n;
    std::vector<Arc2> arcs;
    std::vector<std::uint64_t> expected;
  };
  // Coreness is the largest k for which a node survives in a subgraph where everyone has at least
  // k neighbours. In the first case node 3 has one neighbour and gets 1, while 0, 1 and 2 keep two
  // each and get 2. In the third case the distinct links form the path 0-1-2, so each node gets 1,
  // although node 1 has five arcs touching it.
  const std::vector<Case> cases = {
      {"triangle with pendant", 4, {{0, 1}, {1, 2}, {2, 0}, {2, 3}}, {2, 2, 2, 1}},
      {"4-clique plus a node on two members", 5,
       {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}, {4, 0}, {4, 1}}, {3, 3, 3, 3, 2}},
      {"parallel, reversed and self edges count once", 3,
       {{0, 1}, {0, 1}, {1, 0}, {1, 1}, {1, 2}}, {1, 1, 1}},
      {"isolated node", 2, {}, {0, 0}},
  };
  for (const Case& c : cases) {
    const DirGraph g = graph_of(c.n, c.arcs);
    EXPECT_EQ(values_of(coreness(g, std::nullopt, std::nullopt, kNoLimits)), c.expected) << c.what;
  }
}

TEST(Structure, CorenessRespectsScope) {
  // Persons 0..2 in a KNOWS triangle, Person 3 linked only by LIKES; a Robot joins the triangle.
  DirGraph g;
  for (int i = 0; i < 4; ++i) testing::add_node(g, "Person", Value::int64(i));
  testing::add_node(g, "Robot", Value::int64(4));
  // Both types are interned in this graph, so the LIKES edge is real and must be left out by the
  // filter, not by being unknown.
  const InternedKey knows = g.interner.intern("KNOWS");
  const InternedKey likes = g.interner.intern("LIKES");
  for (auto [a, b] : std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 0}, {4, 0}, {4, 1}, {4, 2}}) {
    g.backend.add_edge(a, b, EdgeData(knows, {}));
  }
  g.backend.add_edge(3, 0, EdgeData(likes, {}));
  // The Robot is out of scope, so nodes 0 to 2 keep only each other and get 2 instead of 3. Person
  // 3 is in scope by its node type and is still listed, with 0, because its one edge is LIKES.
  const auto scoped = coreness(g, std::vector<std::string>{"Person"},
                               connection_type_keys(std::vector<std::string>{"KNOWS"}), kNoLimits);
  EXPECT_EQ(scoped, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0, 2}, {1, 2}, {2, 2}, {3, 0}}));
  // With only a relationship filter, the result covers the nodes that a KNOWS edge touches: node 3
  // is absent, not 0. Nodes 0, 1, 2 and 4 form a 4-clique, hence 3 each.
  const auto by_relationship =
      coreness(g, std::nullopt, connection_type_keys(std::vector<std::string>{"KNOWS"}), kNoLimits);
  EXPECT_EQ(by_relationship,
            (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0, 3}, {1, 3}, {2, 3}, {4, 3}}));
  // A node type that no node has gives an empty result, not an error.
  EXPECT_TRUE(coreness(g, std::vector<std::string>{"Nobody"}, std::nullopt, kNoLimits).empty());
}

TEST(Structure, CorenessOfASkewedGraphMatchesANaivePeel) {
  // Hubs whose rows far outgrow the rest, with doubled, reversed and self edges and removed
  // relationships among them. The naive peel removes, level by level, every node left with
  // fewer than k + 1 neighbours until none is; the nodes removed at level k have coreness k.
  const std::uint32_t n = 3000;
  DirGraph g = graph_of(n, {});
  const InternedKey r = g.interner.intern("R");
  std::uint64_t state = 9191;
  // The generator has a fixed seed, so each run builds the same graph. Unsigned overflow wraps by
  // definition, and the shift discards the low bits, which repeat with short periods in a
  // generator whose modulus is a power of two.
  auto draw = [&](std::uint32_t below) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % below);
  };
  std::vector<std::uint32_t> removed;
  for (int k = 0; k < 60000; ++k) {
    const std::uint32_t a = draw(n);
    // Each 101st edge is a self edge. Otherwise the scaled product of two draws leans to low
    // indices: two draws of 1500 give 1500 * 1500 / 3000 = 750.
    const std::uint32_t b = k % 101 == 0 ? a : static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(draw(n)) * draw(n) / n);
    const std::uint32_t e = g.backend.add_edge(a, b, EdgeData(r, {}));
    if (k % 9 == 0) g.backend.add_edge(b, a, EdgeData(r, {}));
    // Only the forward edge is recorded for removal. At k = 117, divisible by both 9 and 13, the
    // reversed edge stays, so its two ends remain neighbours after the forward edge is gone.
    if (k % 13 == 0) removed.push_back(e);
  }
  for (const std::uint32_t e : removed) g.backend.remove_edge(e);

  // Read back from the graph after the removals, so a pair stays linked as long as one edge
  // between the two is left. The sets merge doubled and reversed edges, and self edges are
  // skipped, so `degree` starts as the number of distinct neighbours.
  std::vector<std::set<std::uint32_t>> near(n);
  AllEdgesIter all = g.backend.all_edges();
  while (auto e = all.next()) {
    const auto& [a, b, type] = *e;
    if (a == b) continue;
    near[a].insert(b);
    near[b].insert(a);
  }
  std::vector<std::uint64_t> expected(n, 0);
  std::vector<bool> gone(n, false);
  std::vector<std::uint64_t> degree(n);
  for (std::uint32_t v = 0; v < n; ++v) degree[v] = near[v].size();
  std::uint32_t left = n;
  // `k` grows only once a whole pass removes nothing, because taking a node out can bring a
  // neighbour that was already passed over down to the current level. The loop ends at the latest
  // when `k` reaches the highest degree.
  for (std::uint64_t k = 0; left > 0; ++k) {
    for (bool changed = true; changed;) {
      changed = false;
      for (std::uint32_t v = 0; v < n; ++v) {
        if (gone[v] || degree[v] > k) continue;
        gone[v] = true;
        --left;
        expected[v] = k;
        changed = true;
        for (const std::uint32_t u : near[v]) {
          // Only nodes still present are lowered, and each node is removed once, so a degree falls
          // at most once per neighbour and cannot wrap below zero.
          if (!gone[u]) --degree[u];
        }
      }
    }
  }
  // Guards the comparison itself: unless some node reaches coreness 4, the graph would be too
  // sparse to tell a right answer from a shallow one.
  ASSERT_GT(*std::max_element(expected.begin(), expected.end()), 3u);
  EXPECT_EQ(values_of(coreness(g, std::nullopt, std::nullopt, kNoLimits)), expected);
}

TEST(Structure, EccentricityAndDiameter) {
  struct Case {
    const char* what;
    std::uint32_t n;
    std::vector<Arc2> arcs;
    std::vector<std::uint64_t> eccentricities;
    std::uint64_t diameter;
  };
  // Edges count in both directions: in a->b->c node c has no outgoing edge, yet its eccentricity
  // is 2. Distances are taken within a component, so nodes 3 and 4 of the second case get 1 and
  // the unreachable path does not make them infinite. The diameter is the largest eccentricity,
  // and 0 for an empty graph.
  const std::vector<Case> cases = {
      {"directed path a->b->c", 3, {{0, 1}, {1, 2}}, {2, 1, 2}, 2},
      {"path of three and a single edge", 5, {{0, 1}, {1, 2}, {3, 4}}, {2, 1, 2, 1, 1}, 2},
      {"isolated node", 1, {}, {0}, 0},
      {"empty", 0, {}, {}, 0},
  };
  for (const Case& c : cases) {
    const DirGraph g = graph_of(c.n, c.arcs);
    EXPECT_EQ(values_of(eccentricity(g, std::nullopt, std::nullopt, kNoLimits)), c.eccentricities)
        << c.what;
    EXPECT_EQ(diameter(g, std::nullopt, std::nullopt, kNoLimits), c.diameter) << c.what;
  }
}

TEST(Structure, EccentricityRefusesScopesAboveTheCap) {
  // The cap itself is still allowed; only 20,001 nodes are refused. The nodes have no edges, so
  // the search from each of them ends at once and the test stays quick at this size.
  const DirGraph at_cap = graph_of(20'000, {});
  EXPECT_EQ(eccentricity(at_cap, std::nullopt, std::nullopt, kNoLimits).size(), 20'000u);
  const DirGraph over = graph_of(20'001, {});
  // Caught by hand because the text is compared too: it must give the actual node count and the
  // cap. FAIL covers the case where nothing is thrown.
  try {
    diameter(over, std::nullopt, std::nullopt, kNoLimits);
    FAIL() << "a scope over the cap ran";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(),
              "eccentricity/diameter is an all-pairs O(V·(V+E)) computation; the scoped subgraph "
              "has 20001 nodes (cap 20000). Narrow it with {node_type, relationship} scoping, or "
              "compute on a smaller subgraph.");
  }
}

TEST(Structure, TrianglesAndCoefficients) {
  struct Case {
    const char* what;
    std::uint32_t n;
    std::vector<Arc2> arcs;
    std::uint64_t triangles;
    double transitivity;
    std::vector<double> coefficients;
  };
  // Transitivity is three times the triangles over the connected triples. With the chord the
  // degrees are 3, 2, 3, 2, which makes 3 + 1 + 3 + 1 = 8 triples, so 3 * 2 / 8 = 0.75. Node 0 has
  // neighbours 1, 2, 3, of which the pairs 1-2 and 2-3 are linked: 2/3. Nodes with fewer than two
  // neighbours have no pair to divide by and get 0.
  const std::vector<Case> cases = {
      {"triangle", 3, {{0, 1}, {1, 2}, {2, 0}}, 1, 1.0, {1.0, 1.0, 1.0}},
      {"star", 4, {{0, 1}, {0, 2}, {0, 3}}, 0, 0.0, {0.0, 0.0, 0.0, 0.0}},
      {"4-cycle with chord a-c", 4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 2}}, 2, 0.75,
       {2.0 / 3.0, 1.0, 2.0 / 3.0, 1.0}},
      {"triangle with doubled and reversed edges", 3,
       {{0, 1}, {1, 0}, {1, 2}, {1, 2}, {2, 0}, {0, 0}}, 1, 1.0, {1.0, 1.0, 1.0}},
      {"single edge", 2, {{0, 1}}, 0, 0.0, {0.0, 0.0}},
  };
  for (const Case& c : cases) {
    const DirGraph g = graph_of(c.n, c.arcs);
    const TriangleCount t = triangle_count(g, std::nullopt, std::nullopt, kNoLimits);
    EXPECT_EQ(t.triangles, c.triangles) << c.what;
    EXPECT_DOUBLE_EQ(t.transitivity, c.transitivity) << c.what;
    const std::vector<double> got =
        values_of(local_clustering_coefficient(g, std::nullopt, std::nullopt, kNoLimits));
    // Stops here on a size mismatch, since the loop below indexes both lists by the same position.
    ASSERT_EQ(got.size(), c.coefficients.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i], c.coefficients[i]) << c.what;
  }
}

TEST(Structure, HubTrianglesMatchACountOverAllTriples) {
  // A hub joined to 60 nodes, a chain and a few chords among them: the hub's list is far longer
  // than its neighbours' lists.
  const std::uint32_t n = 61;
  std::vector<Arc2> arcs;
  std::vector<std::vector<bool>> linked(n, std::vector<bool>(n, false));
  // Records each link twice, as an arc for the graph and as a symmetric matrix entry for the naive
  // count, so the two cannot drift apart.
  auto link = [&](std::uint32_t a, std::uint32_t b) {
    arcs.push_back({a, b});
    linked[a][b] = linked[b][a] = true;
  };
  for (std::uint32_t i = 1; i < n; ++i) link(0, i);
  for (std::uint32_t i = 1; i + 1 < n; ++i) link(i, i + 1);
  // The chords start at 1, 6, ..., 51, which makes 11 of them. With the 59 chain links, 70 pairs
  // of the hub's neighbours are linked, and each closes one triangle with the hub.
  for (std::uint32_t i = 1; i + 7 < n; i += 5) link(i, i + 7);
  std::uint64_t expected = 0;
  for (std::uint32_t a = 0; a < n; ++a) {
    for (std::uint32_t b = a + 1; b < n; ++b) {
      for (std::uint32_t c = b + 1; c < n; ++c) {
        if (linked[a][b] && linked[b][c] && linked[a][c]) ++expected;
      }
    }
  }
  const DirGraph g = graph_of(n, arcs);
  EXPECT_EQ(triangle_count(g, std::nullopt, std::nullopt, kNoLimits).triangles, expected);
  const auto coefficients = local_clustering_coefficient(g, std::nullopt, std::nullopt, kNoLimits);
  std::uint64_t hub_links = 0;
  for (std::uint32_t a = 1; a < n; ++a) {
    for (std::uint32_t b = a + 1; b < n; ++b) hub_links += linked[a][b] ? 1 : 0;
  }
  // Entry 0 is the hub. It has 60 neighbours and so 60 * 59 / 2 possible pairs; with 70 linked
  // ones the coefficient is 140 / 3540, about 0.04.
  EXPECT_DOUBLE_EQ(coefficients[0].second, 2.0 * hub_links / (60.0 * 59.0));
}

TEST(Structure, SkewedGraphTrianglesMatchACountOverAllTriples) {
  // Degrees from 1 to about 40 with many ties, plus doubled, reversed and self edges: every
  // node's linked neighbour pairs and the total must match a count over all triples.
  const std::uint32_t n = 48;
  std::vector<Arc2> arcs;
  std::vector<std::vector<bool>> linked(n, std::vector<bool>(n, false));
  std::uint32_t state = 12345;
  auto next = [&]() {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fffu;
  };
  // Every ordered pair gets its own draw, so a pair may be linked in both directions, and a == b
  // yields self edges, which go into `arcs` but not into `linked`. The chance of an arc falls from
  // about 40/48 at a = b = 0 to about 40/142 at a = b = 47.
  for (std::uint32_t a = 0; a < n; ++a) {
    for (std::uint32_t b = 0; b < n; ++b) {
      // Lower-numbered nodes link more often, so degrees spread out.
      if (next() % (n + a + b) >= 40) continue;
      arcs.push_back({a, b});
      if (a != b) linked[a][b] = linked[b][a] = true;
    }
  }
  std::uint64_t expected = 0;
  std::vector<std::uint64_t> through(n, 0);
  std::vector<std::uint64_t> degree(n, 0);
  for (std::uint32_t a = 0; a < n; ++a) {
    for (std::uint32_t b = 0; b < n; ++b) degree[a] += linked[a][b] ? 1 : 0;
    for (std::uint32_t b = a + 1; b < n; ++b) {
      for (std::uint32_t c = b + 1; c < n; ++c) {
        // With a < b < c each triangle is met once; it adds one to the total and one to each
        // corner's count of linked neighbour pairs.
        if (!(linked[a][b] && linked[b][c] && linked[a][c])) continue;
        ++expected;
        ++through[a];
        ++through[b];
        ++through[c];
      }
    }
  }
  ASSERT_GT(expected, 0u);
  const DirGraph g = graph_of(n, arcs);
  EXPECT_EQ(triangle_count(g, std::nullopt, std::nullopt, kNoLimits).triangles, expected);
  const auto coefficients = local_clustering_coefficient(g, std::nullopt, std::nullopt, kNoLimits);
  ASSERT_EQ(coefficients.size(), n);
  for (std::uint32_t v = 0; v < n; ++v) {
    const double d = static_cast<double>(degree[v]);
    // A node with d neighbours has d * (d - 1) / 2 pairs, hence the factor 2. Below two neighbours
    // the divisor would be 0, so 0 is expected instead.
    const double want = degree[v] < 2 ? 0.0 : 2.0 * static_cast<double>(through[v]) / ((d - 1) * d);
    EXPECT_DOUBLE_EQ(coefficients[v].second, want) << "node " << v;
  }
}

TEST(Structure, LargeSkewedGraphTrianglesMatchACountOverEdges) {
  // Enough edges for the triangle search to be split between workers, with hubs whose lists
  // far outgrow the rest: the totals and every node's linked neighbour pairs must match a count
  // that intersects the two ends' neighbour sets of every edge.
  const std::uint32_t n = 3000;
  std::vector<Arc2> arcs;
  std::vector<std::set<std::uint32_t>> near(n);
  std::uint64_t state = 4242;
  auto draw = [&](std::uint32_t below) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % below);
  };
  for (int k = 0; k < 90000; ++k) {
    const std::uint32_t a = draw(n);
    // The product of two draws favours low indices: a few hubs, many leaves.
    const std::uint32_t b = static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(draw(n)) * draw(n) / n);
    arcs.push_back({a, b});
    if (a != b) {
      near[a].insert(b);
      near[b].insert(a);
    }
  }
  std::vector<std::uint64_t> through(n, 0);
  std::uint64_t corners = 0;
  for (std::uint32_t a = 0; a < n; ++a) {
    for (const std::uint32_t b : near[a]) {
      // Takes each undirected link once, from its lower end. Self edges never entered `near`, so b
      // is never equal to a.
      if (b < a) continue;
      for (const std::uint32_t c : near[a]) {
        if (near[b].contains(c)) {
          // Node c is linked to both ends, so this edge is one linked pair among c's neighbours.
          // In a triangle 0-1-2 the edge 0-1 credits node 2, 0-2 credits 1 and 1-2 credits 0:
          // three corners per triangle, which is why the total is divided by 3. Since no set holds
          // its own node, c cannot be a or b.
          ++through[c];
          ++corners;
        }
      }
    }
  }
  ASSERT_GT(corners, 0u);
  const DirGraph g = graph_of(n, arcs);
  EXPECT_EQ(triangle_count(g, std::nullopt, std::nullopt, kNoLimits).triangles, corners / 3);
  const auto coefficients = local_clustering_coefficient(g, std::nullopt, std::nullopt, kNoLimits);
  ASSERT_EQ(coefficients.size(), n);
  for (std::uint32_t v = 0; v < n; ++v) {
    const double d = static_cast<double>(near[v].size());
    const double want = near[v].size() < 2 ? 0.0 : 2.0 * static_cast<double>(through[v]) / ((d - 1) * d);
    // Asserts, unlike the smaller test, so a mismatch ends the test at the first bad node instead
    // of reporting up to 3000.
    ASSERT_DOUBLE_EQ(coefficients[v].second, want) << "node " << v;
  }
}

TEST(Structure, TrianglesOnlyOverScopedTypes) {
  // A triangle whose third side is of another type forms no triangle under that filter.
  const DirGraph g = graph_of(3, {{0, 1, "A"}, {1, 2, "A"}, {2, 0, "B"}});
  EXPECT_EQ(triangle_count(g, std::nullopt, connection_type_keys(std::vector<std::string>{"A"}),
                           kNoLimits).triangles, 0u);
  // Without a filter the types are ignored, so sides of mixed types do close a triangle.
  EXPECT_EQ(triangle_count(g, std::nullopt, std::nullopt, kNoLimits).triangles, 1u);
}

TEST(Structure, StoppedRunsReturnNothing) {
  const DirGraph g = graph_of(3, {{0, 1}, {1, 2}, {2, 0}});
  CancelFlag cancel;
  // The flag is set before any run starts, so each call must notice it even on three nodes and
  // throw rather than hand back a partial result. The limits hold a pointer to the flag, so it
  // must outlive the calls.
  cancel.cancel();
  const SearchLimits stopped{Deadline::none(), &cancel};
  EXPECT_THROW(eccentricity(g, std::nullopt, std::nullopt, stopped), EngineError);
  EXPECT_THROW(triangle_count(g, std::nullopt, std::nullopt, stopped), EngineError);
  EXPECT_THROW(local_clustering_coefficient(g, std::nullopt, std::nullopt, stopped), EngineError);
  EXPECT_THROW(dependency_frontier(g, std::nullopt, std::nullopt, {}, stopped), EngineError);
}

TEST(Structure, DependencyFrontier) {
  // 0 -> 1 -> 2 (0 depends on 1, 1 on 2); 3 has two parallel edges to 2; 4 depends on itself;
  // 5 has only an OTHER edge to 0.
  const DirGraph g = graph_of(6, {{0, 1, "DEP"}, {1, 2, "DEP"}, {3, 2, "DEP"}, {3, 2, "DEP"},
                                  {4, 4, "DEP"}, {5, 0, "OTHER"}});
  // A node is ready when it is not done itself and all targets of its edges in scope are done. The
  // number beside it counts those edges, and the results come in node order.
  const std::optional<TypeKeys> dep = connection_type_keys(std::vector<std::string>{"DEP"});
  using Ready = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  // With nothing done only nodes without a DEP edge are ready: 2, and 5, whose OTHER edge is
  // filtered out. Node 4 waits for itself and so does not appear.
  EXPECT_EQ(dependency_frontier(g, std::nullopt, dep, {}, kNoLimits), (Ready{{2, 0}, {5, 0}}));
  // Finishing 2 frees 1 and 3 and takes 2 off the list. Node 3 shows 2 because parallel edges are
  // counted separately, and node 0 still waits for 1.
  EXPECT_EQ(dependency_frontier(g, std::nullopt, dep, {2}, kNoLimits),
            (Ready{{1, 1}, {3, 2}, {5, 0}}));
  // Marking 4 as done satisfies its self edge but also removes it as a candidate, so the answer is
  // the same as before.
  EXPECT_EQ(dependency_frontier(g, std::nullopt, dep, {2, 4}, kNoLimits),
            (Ready{{1, 1}, {3, 2}, {5, 0}}));
  // Without edge types the OTHER edge is a dependency too.
  EXPECT_EQ(dependency_frontier(g, std::nullopt, std::nullopt, {0, 1, 2}, kNoLimits),
            (Ready{{3, 2}, {5, 1}}));
}

TEST(Structure, FrontierCandidatesByTypeTakePrerequisitesOfAnyType) {
  DirGraph g;
  testing::add_node(g, "Task", Value::int64(0));
  testing::add_node(g, "Milestone", Value::int64(1));
  g.backend.add_edge(0, 1, EdgeData(g.interner.intern("DEP"), {}));
  using Ready = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  const std::optional<std::vector<std::string>> tasks = std::vector<std::string>{"Task"};
  // The Milestone has no prerequisites but is not a candidate, since only Task is asked for. The
  // Task is held back by it although the Milestone lies outside the candidate types.
  EXPECT_EQ(dependency_frontier(g, tasks, std::nullopt, {}, kNoLimits), Ready{});
  // The done set may name nodes of other types: with the Milestone finished, the Task is ready
  // with one prerequisite.
  EXPECT_EQ(dependency_frontier(g, tasks, std::nullopt, {1}, kNoLimits), (Ready{{0, 1}}));
}

// Takes its argument by value and sorts the copy, so the expansion tests compare members without
// fixing the order in which they are returned.
std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(Structure, ExpandSelection) {
  // 0 -> 1 -> 2 -> 3, 4 alone.
  const DirGraph g = graph_of(5, {{0, 1}, {1, 2}, {2, 3}});
  struct Case {
    const char* what;
    std::vector<std::uint32_t> seeds;
    std::uint64_t hops;
    std::vector<std::uint32_t> expected;
  };
  // Edges are followed both ways: one hop from 1 reaches 0 as well as 2. The seeds are part of the
  // result, and a hop count beyond the component's size adds nothing more.
  const std::vector<Case> cases = {
      {"hops 0 removes repeats", {1, 1, 2}, 0, {1, 2}},
      {"against edge direction", {1}, 1, {0, 1, 2}},
      {"two hops", {0}, 2, {0, 1, 2}},
      {"stops at the component", {0}, 100, {0, 1, 2, 3}},
      {"isolated node", {4}, 3, {4}},
      {"empty", {}, 2, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(expand_node_set(g, c.seeds, c.hops)), c.expected) << c.what;
  }

  CurrentSelection selection;
  selection.current_level()->set_group(std::nullopt, {0});
  // Node 0 sits in both groups. One hop from the combined seeds 0 and 3 adds 1 and 2, and the
  // result is a single ungrouped set with each node once; group 7 is gone.
  selection.current_level()->set_group(7u, {3, 0});
  expand_selection(g, selection, 1);
  const SelectionLevel& level = *selection.current_level();
  ASSERT_EQ(level.groups.size(), 1u);
  EXPECT_EQ(sorted(level.groups.at(std::nullopt)), (std::vector<std::uint32_t>{0, 1, 2, 3}));

  // With no level there is nothing to expand, and the call must throw instead of treating the
  // selection as empty.
  selection.levels.clear();
  try {
    expand_selection(g, selection, 1);
    FAIL() << "expanded a selection without levels";
  } catch (const EngineError& e) {
    EXPECT_NE(e.display().find("No active selection level"), std::string::npos);
  }
}

}  // namespace structure_test
}  // namespace tovlex::graph_algorithms
