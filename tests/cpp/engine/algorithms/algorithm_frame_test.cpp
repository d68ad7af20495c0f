// The shared frame of the graph algorithms: the timeout text, node scopes, the edge pass and the
// score sort; and the edge weights and path details built on it.
#include "engine/algorithms/algorithm_frame.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/algorithms/edge_weights.h"
#include "engine/algorithms/path_details.h"
#include "engine/algorithms/scoped_adjacency.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"

namespace tovlex::graph_algorithms {
namespace algorithm_frame_test {

using Nodes = std::vector<std::uint32_t>;

// Returns the edge index, which the tests later hand to the weight reader or to remove_edge.
// Calling it again with the same ends adds a parallel edge.
std::uint32_t connect(DirGraph& g, std::uint32_t a, std::uint32_t b, const std::string& type,
                      std::vector<KeyValue> props = {}) {
  return g.backend.add_edge(a, b, EdgeData(g.interner.intern(type), std::move(props)));
}

// The value may be of any type, so that a test can also store a weight that is not a number.
KeyValue weight(DirGraph& g, Value v) { return {g.interner.intern("w"), std::move(v)}; }

TEST(AlgorithmFrame, TimeoutTextAndLimits) {
  EXPECT_EQ(PROCEDURE_TIMEOUT_MESSAGE.size(), 242u);
  EXPECT_EQ(procedure_timeout_error().display(), std::string(PROCEDURE_TIMEOUT_MESSAGE));
  // Default limits carry neither a deadline nor a cancel flag, so they never stop a run. Below, a
  // raised flag is enough by itself, without a deadline.
  EXPECT_FALSE(algorithm_limit_reached({}));
  CancelFlag cancel;
  cancel.cancel();
  EXPECT_TRUE(algorithm_limit_reached({Deadline::none(), &cancel}));
  const auto now = Deadline::Clock::now();
  EXPECT_TRUE(algorithm_limit_reached({Deadline::at(now, now - std::chrono::milliseconds(1)), nullptr}));
  // A timeout of 0 means no deadline at all.
  EXPECT_FALSE(algorithm_limit_reached({Deadline::after_ms(0), nullptr}));
}

TEST(AlgorithmFrame, ScopesKeepLiveMembersAndTheEdgePassKeepsInnerEdges) {
  DirGraph g;
  for (int i = 0; i < 5; ++i) testing::add_node(g, "N", Value::int64(i));
  connect(g, 0, 1, "R");
  connect(g, 1, 4, "R");
  connect(g, 2, 1, "S");
  g.backend.remove_node(3);
  // The scope is unsorted and names a removed node (3) and one that never existed (77). Both must
  // drop out silently, and the list comes back in ascending index order. Removing 3 does not
  // renumber 4.
  const NodeScope scope = {4, 3, 1, 2, 77};
  const Nodes listed = scoped_node_list(g, &scope);
  EXPECT_EQ(listed, (Nodes{1, 2, 4}));
  EXPECT_EQ(scoped_node_list(g, nullptr), (Nodes{0, 1, 2, 4}));

  // A position is the place in the listed nodes, not the node index: 1, 2 and 4 become 0, 1 and 2.
  // Edge 1->4 is therefore reported as (0, 2) and edge 2->1 as (1, 0).
  const std::vector<std::uint32_t> positions = position_map(g, listed);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
  auto collect = [&](std::uint32_t s, std::uint32_t t) { seen.emplace_back(s, t); };
  for_each_scoped_edge(g, nullptr, &scope, positions, collect);
  // 0->1 leaves the scope; the others come as positions, in edge order.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 2}, {1, 0}}));
  seen.clear();
  // An empty key set admits no type, whereas the null pointer used above admits every type. The
  // two must not be swapped.
  const TypeKeys none;
  for_each_scoped_edge(g, &none, &scope, positions, collect);
  EXPECT_TRUE(seen.empty());
}

TEST(AlgorithmFrame, ScoreSortKeepsTiesInShortListsAndSurvivesNaN) {
  // Equal scores keep their input order, so node 1 stays before 3 and node 0 before 2.
  std::vector<ScoredNode> short_list = {{1.0, 0}, {2.0, 1}, {1.0, 2}, {2.0, 3}};
  sort_scores_descending(short_list);
  EXPECT_EQ(short_list, (std::vector<ScoredNode>{{2.0, 1}, {2.0, 3}, {1.0, 0}, {1.0, 2}}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ScoredNode> long_list;
  // NaN compares false with everything, so a plain comparison of the scores is no valid ordering
  // for a standard sort. About one entry in seven is NaN here, spread over a list much longer than
  // the first one.
  for (std::uint32_t i = 0; i < 500; ++i) long_list.push_back({i % 7 == 0 ? nan : double(i % 13), i});
  sort_scores_descending(long_list);
  ASSERT_EQ(long_list.size(), 500u);
  double last = std::numeric_limits<double>::infinity();
  // Only the numbers are checked for descending order. NaN entries are skipped, so the test does
  // not fix where they end up, but the size check above makes sure that none is lost or added.
  for (const ScoredNode& s : long_list) {
    if (std::isnan(s.score)) continue;
    EXPECT_LE(s.score, last);
    last = s.score;
  }
}

TEST(EdgeWeights, WeightRuleAndMergedAdjacency) {
  DirGraph g;
  for (int i = 0; i < 4; ++i) testing::add_node(g, "N", Value::int64(i));
  const std::uint32_t e_int = connect(g, 0, 1, "R", {weight(g, Value::int64(2))});
  connect(g, 1, 0, "R", {weight(g, Value::float64(3.0))});
  // A text weight is not parsed: "9" reads as the default 1.0 and is marked Defaulted.
  const std::uint32_t e_text = connect(g, 1, 2, "S", {weight(g, Value::string("9"))});
  connect(g, 2, 2, "R", {weight(g, Value::int64(1))});
  const std::optional<std::string> w("w");
  {
    EdgeWeightReader named(g, w);
    // Without a property name each edge weighs 1.0 by definition, so the kind is Number and not
    // Defaulted, although the value is the same as the fallback.
    EdgeWeightReader unnamed(g, std::nullopt);
    EXPECT_EQ(named(e_int), 2.0);
    EXPECT_EQ(named.read(e_int).kind, WeightKind::Number);
    EXPECT_EQ(named(e_text), 1.0);
    EXPECT_EQ(named.read(e_text).kind, WeightKind::Defaulted);
    EXPECT_EQ(unnamed(e_int), 1.0);
    EXPECT_EQ(unnamed.read(e_int).kind, WeightKind::Number);
    // An index with no edge behind it gives the fallback as well, instead of failing.
    EXPECT_EQ(named(999), 1.0);
    EXPECT_EQ(named.read(999).kind, WeightKind::Defaulted);
  }

  using Pairs = std::vector<std::pair<std::size_t, double>>;
  const community::WeightedAdjacency all = community::weighted_adjacency(g, w, std::nullopt, nullptr);
  EXPECT_EQ(all.nodes, (Nodes{0, 1, 2, 3}));
  // The edges 0->1 (2) and 1->0 (3) merge into one link of 5, listed from both ends.
  EXPECT_EQ(all.adjacency[0], (Pairs{{1, 5.0}}));
  EXPECT_EQ(all.adjacency[1], (Pairs{{0, 5.0}, {2, 1.0}}));
  // The self-loop of weight 1 counts twice in its own row, so node 2 lists itself with 2.0. The
  // total still counts every edge once: 2 + 3 + 1 + 1 = 7.
  EXPECT_EQ(all.adjacency[2], (Pairs{{1, 1.0}, {2, 2.0}}));
  EXPECT_TRUE(all.adjacency[3].empty());
  EXPECT_EQ(all.total_weight, 7.0);

  // An empty type list means no edges, while nullopt means every type.
  const community::WeightedAdjacency none =
      community::weighted_adjacency(g, w, std::vector<std::string>{}, nullptr);
  EXPECT_EQ(none.total_weight, 0.0);
  const NodeScope scope = {1, 2};
  const community::WeightedAdjacency scoped = community::weighted_adjacency(g, std::nullopt, std::nullopt, &scope);
  // Rows and neighbours are positions in the scope, so node 1 is 0 and node 2 is 1. Without a
  // weight name the edge 1->2 adds 1.0 at each end and the loop adds 2.0 to its own row, for a
  // total of 2.
  EXPECT_EQ(scoped.adjacency, (std::vector<Pairs>{{{1, 1.0}}, {{0, 1.0}, {1, 2.0}}}));
  EXPECT_EQ(scoped.total_weight, 2.0);

  // The edge-scan view walks the same links unmerged and has the same total.
  const community::EdgeScanGraph scan = community::edge_scan_graph(g, w, std::nullopt);
  EXPECT_EQ(scan.total_weight, 7.0);
  Pairs walked;
  scan.for_each_neighbor(2, [&](std::uint32_t n, double x) { walked.emplace_back(n, x); });
  // Unmerged, the loop appears as two entries of 1.0 where the merged row has a single 2.0, so the
  // sum over the row stays the same. The expected order of the entries is part of the check.
  EXPECT_EQ(walked, (Pairs{{2, 1.0}, {2, 1.0}, {1, 1.0}}));
  const community::EdgeScanGraph typed = community::edge_scan_graph(g, std::nullopt, std::vector<std::string>{"S"});
  EXPECT_TRUE(typed.unweighted);
  EXPECT_EQ(typed.total_weight, 1.0);
}

// Copies each row into a vector of its own so that whole adjacencies can be compared. The outer
// index is the position in the scope.
std::vector<Nodes> neighbour_lists(const ScopedAdjacency& adjacency) {
  std::vector<Nodes> lists;
  for (std::size_t p = 0; p < adjacency.neighbours.size(); ++p) {
    lists.emplace_back(adjacency.neighbours[p].begin(), adjacency.neighbours[p].end());
  }
  return lists;
}

TEST(ScopedAdjacency, ScopeChoiceDirectionAndDeduplication) {
  DirGraph g;
  for (int i = 0; i < 5; ++i) testing::add_node(g, i < 3 ? "A" : "B", Value::int64(i));
  for (int k = 0; k < 3; ++k) connect(g, 0, 1, "R");
  connect(g, 1, 0, "R");
  connect(g, 1, 1, "R");
  connect(g, 2, 3, "S");
  connect(g, 3, 4, "R");
  // Nodes come grouped by type in the order the types were given, so the B nodes precede the A
  // nodes; the result is not sorted by index.
  EXPECT_EQ(scoped_node_set(g, std::vector<std::string>{"B", "A"}, std::nullopt), (Nodes{3, 4, 0, 1, 2}));
  // Without node types, the scope is made of the nodes that an edge of the given type touches, at
  // either end.
  EXPECT_EQ(scoped_node_set(g, std::nullopt, connection_type_keys(std::vector<std::string>{"S"})),
            (Nodes{2, 3}));
  EXPECT_TRUE(scoped_node_set(g, std::vector<std::string>{}, std::nullopt).empty());

  const TypeKeys r = connection_type_keys(std::vector<std::string>{"R"});
  const ScopedAdjacency both = build_scoped_adjacency(g, {0, 1, 2, 3}, &r, AdjacencyDirection::Both, {});
  // The three parallel edges and the reverse one collapse into a single neighbour, and the loop on
  // 1 is dropped. Rows 2 and 3 are empty because 2->3 has the filtered type and 3->4 leaves the
  // scope.
  EXPECT_EQ(neighbour_lists(both), (std::vector<Nodes>{{1}, {0}, {}, {}}));
  const ScopedAdjacency out = build_scoped_adjacency(g, {0, 1, 2, 3, 4}, nullptr, AdjacencyDirection::Outgoing, {});
  EXPECT_EQ(neighbour_lists(out), (std::vector<Nodes>{{1}, {0}, {3}, {4}, {}}));
  const ScopedAdjacency in = build_scoped_adjacency(g, {3, 4}, nullptr, AdjacencyDirection::Incoming, {});
  // Node 3 is reached only from 2, which is outside the scope, so its row is empty. Node 4 lists
  // node 3 under its position 0.
  EXPECT_EQ(neighbour_lists(in), (std::vector<Nodes>{{}, {0}}));
}

// The lists of every direction, in either row order, with the type filter R and without one,
// match those of a plain walk over the live relationships (rows in any order are compared as
// sets; a repeat left in one would still show).
void expect_scoped_lists_of_a_plain_walk(const DirGraph& g, const Nodes& scope) {
  // Sized by the index bound rather than the live count, since edge ends are node indices and
  // removed nodes leave gaps. kNoPosition marks the nodes outside the scope.
  std::vector<std::uint32_t> position(g.node_bound(), kNoPosition);
  for (std::size_t p = 0; p < scope.size(); ++p) position[scope[p]] = static_cast<std::uint32_t>(p);
  const TypeKeys r = connection_type_keys(std::vector<std::string>{"R"});
  for (const TypeKeys* filter : {&r, static_cast<const TypeKeys*>(nullptr)}) {
    for (const AdjacencyDirection direction :
         {AdjacencyDirection::Both, AdjacencyDirection::Outgoing, AdjacencyDirection::Incoming}) {
      // Sets remove repeats and iterate in ascending order, which is exactly the form asked of
      // RowOrder::Ascending.
      std::vector<std::set<std::uint32_t>> expected(scope.size());
      AllEdgesIter all = g.backend.all_edges();
      while (auto e = all.next()) {
        const auto& [source, target, type] = *e;
        if (!key_admitted(filter, type)) continue;
        const std::uint32_t ps = position[source];
        const std::uint32_t pt = position[target];
        if (ps == kNoPosition || pt == kNoPosition || ps == pt) continue;
        // Both passes this test and the next one, so an edge is entered at each end. A single
        // direction passes just one of them.
        if (direction != AdjacencyDirection::Incoming) expected[ps].insert(pt);
        if (direction != AdjacencyDirection::Outgoing) expected[pt].insert(ps);
      }
      std::vector<Nodes> lists;
      for (const auto& row : expected) lists.emplace_back(row.begin(), row.end());
      for (const RowOrder order : {RowOrder::Ascending, RowOrder::Any}) {
        std::vector<Nodes> built =
            neighbour_lists(build_scoped_adjacency(g, scope, filter, direction, {}, order));
        // Only rows of free order are sorted before the comparison. Sorting the ascending ones as
        // well would hide a wrong order.
        if (order == RowOrder::Any) {
          for (Nodes& row : built) std::sort(row.begin(), row.end());
        }
        EXPECT_EQ(built, lists) << "scope of " << scope.size() << " nodes, direction "
                                << static_cast<int>(direction) << ", filter "
                                << (filter != nullptr) << ", order " << static_cast<int>(order);
      }
    }
  }
}

// Enough relationship slots for the walk to be split into many ranges, with removed slots,
// parallel relationships, self-loops and a filtered type among them: every direction gives the
// lists a plain walk over the live relationships gives.
TEST(ScopedAdjacency, SplitWalkOverManySlotsMatchesAPlainWalk) {
  DirGraph g;
  constexpr std::uint32_t kNodes = 300;
  for (std::uint32_t i = 0; i < kNodes; ++i) testing::add_node(g, "N", Value::int64(i));
  // A fixed seed makes the graph the same on every run, so a mismatch can be reproduced. The state
  // wraps as unsigned arithmetic, and the shift by 33 leaves 31 bits, which fit the cast.
  std::uint64_t state = 12345;
  auto draw = [&](std::uint32_t below) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((state >> 33) % below);
  };
  std::vector<std::uint32_t> edges;
  for (int k = 0; k < 140000; ++k) {
    const std::uint32_t a = draw(kNodes);
    // Every 97th edge is forced to be a self-loop, so loops do not depend on chance.
    const std::uint32_t b = k % 97 == 0 ? a : draw(kNodes);
    edges.push_back(connect(g, a, b, k % 5 == 0 ? "S" : "R"));
  }
  // Removal waits until all edges are in, so no later edge can take a freed slot. Every third
  // index goes: 46667 of 140000, which leaves gaps all over the range.
  for (std::size_t k = 0; k < edges.size(); k += 3) g.backend.remove_edge(edges[k]);

  // Every other node, in a scrambled order; then every node in index order, where each node's
  // position is its own index.
  Nodes scope;
  // 7 shares no factor with 300, so the 150 products are distinct even indices. The order starts
  // 0, 14, 28 and wraps at i = 44, where 308 becomes 8.
  for (std::uint32_t i = 0; i < kNodes; i += 2) scope.push_back((i * 7) % kNodes);
  expect_scoped_lists_of_a_plain_walk(g, scope);
  Nodes every(kNodes);
  for (std::uint32_t i = 0; i < kNodes; ++i) every[i] = i;
  expect_scoped_lists_of_a_plain_walk(g, every);
}

// Scopes large enough that several neighbour rows share a block of the layout, whose sizes are
// not a multiple of the block: with repeated relationships (rows shrink when their repeats go)
// and without (rows stay where they were laid out).
TEST(ScopedAdjacency, RowsSharingALayoutBlockMatchAPlainWalk) {
  struct Case {
    std::uint32_t nodes;
    int edges;
    // When false, a pair of nodes is linked at most once, in either direction and under either
    // type, so no row has a repeat to drop.
    bool repeats;
  };
  // The last case's scope is large enough that rows in any order drop their repeats through
  // one bit per position instead of a mark per position.
  for (const Case& c : {Case{1000, 30000, true}, Case{5001, 90000, false},
                        Case{5001, 90000, true}, Case{257, 4000, false},
                        Case{140000, 120000, true}}) {
    DirGraph g;
    for (std::uint32_t i = 0; i < c.nodes; ++i) testing::add_node(g, "N", Value::int64(i));
    std::uint64_t state = 777 + c.nodes;
    auto draw = [&](std::uint32_t below) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<std::uint32_t>((state >> 33) % below);
    };
    std::set<std::pair<std::uint32_t, std::uint32_t>> linked;
    for (int k = 0; k < c.edges; ++k) {
      const std::uint32_t a = draw(c.nodes);
      const std::uint32_t b = draw(c.nodes);
      if (a == b) continue;
      // The pair is stored smaller index first, so a later b->a counts as the same link as a->b.
      if (!c.repeats && !linked.insert({std::min(a, b), std::max(a, b)}).second) continue;
      connect(g, a, b, k % 7 == 0 ? "S" : "R");
      // The added reverse edge gives both ends a repeated neighbour when both directions are
      // walked, even if the random draws never hit the same pair twice.
      if (c.repeats && k % 11 == 0) connect(g, b, a, "R");
    }
    Nodes every(c.nodes);
    for (std::uint32_t i = 0; i < c.nodes; ++i) every[i] = (i * 13) % c.nodes;
    // Checks that the scrambled scope is a permutation. This holds as long as 13 shares no factor
    // with the node count; a new case with, say, 1300 nodes would stop here instead of comparing a
    // scope with repeated nodes.
    ASSERT_EQ(std::set<std::uint32_t>(every.begin(), every.end()).size(), c.nodes);
    expect_scoped_lists_of_a_plain_walk(g, every);
  }
}

TEST(PathDetails, NodeInfoAndHopTypesFollowTheSearchFilters) {
  DirGraph g;
  const std::uint32_t a = testing::add_node(g, "Person", Value::int64(1), {}, Value::string("Ann"));
  const std::uint32_t b = testing::add_node(g, "Person", Value::string("b"), {}, Value::int64(5));
  const std::uint32_t c = testing::add_node(g, "City", Value::int64(3));
  connect(g, a, b, "KNOWS");
  connect(g, b, a, "LIKES");
  connect(g, c, b, "NEAR");

  EXPECT_EQ(path_node_info(g, a), (PathNodeInfo{"Person", "Ann", Value::int64(1)}));
  // A title that is not text is shown in its typed form, Int64(5), and a node without a title
  // gives "Null". The id keeps its own value type.
  EXPECT_EQ(path_node_info(g, b), (PathNodeInfo{"Person", "Int64(5)", Value::string("b")}));
  EXPECT_EQ(path_node_info(g, c), (PathNodeInfo{"City", "Null", Value::int64(3)}));
  EXPECT_EQ(path_node_info(g, 42), std::nullopt);

  using Hops = std::vector<std::optional<std::string>>;
  EXPECT_TRUE(path_edge_info(g, {a}).empty());
  // One entry per hop. The second hop goes from b to c although the edge is stored as c->b, so by
  // default an edge counts whichever way it points.
  EXPECT_EQ(path_edge_info(g, {a, b, c}), (Hops{"KNOWS", "NEAR"}));
  // KNOWS and LIKES both join these two nodes; the one that runs along the hop, b->a, is reported.
  EXPECT_EQ(path_edge_info(g, {b, a}), (Hops{"LIKES"}));
  // A hop without a matching edge keeps its place as nullopt, so the entries still line up with
  // the pairs of nodes.
  EXPECT_EQ(path_edge_info(g, {a, c}), (Hops{std::nullopt}));
  // A path found over LIKES reports LIKES, not the KNOWS edge that joins the same nodes.
  const TypeKeys likes = connection_type_keys(std::vector<std::string>{"LIKES"});
  EXPECT_EQ(path_edge_info(g, {a, b}, &likes), (Hops{"LIKES"}));
  // LIKES is stored as b->a. The call above finds it against its direction, but Outgoing accepts
  // only a->b, so the type filter and the direction must both match.
  EXPECT_EQ(path_edge_info(g, {a, b}, &likes, AdjacencyDirection::Outgoing), (Hops{std::nullopt}));
  EXPECT_EQ(path_edge_info(g, {b, c}, nullptr, AdjacencyDirection::Incoming), (Hops{"NEAR"}));
}

}  // namespace algorithm_frame_test
}  // namespace tovlex::graph_algorithms
