/*
 * Checks that a StableGraph filled in bulk ends up in exactly the state that one call per node or
 * edge would leave. Random or hand-written slot lists are turned into one graph by add and remove
 * and another by from_slots, or a start graph is extended both by single adds and by append_nodes
 * or append_edges. The two graphs are then compared down to their raw links, because the links
 * also hold the free lists that decide which slot the next add gets. The remaining tests pin down
 * the reuse order, the refused inputs and the state left after a failed append.
 */
#include "engine/graph/storage/stable_graph.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/util/error.h"

namespace tovlex {
namespace stable_graph_build_test {

using Graph = StableGraph<std::string, std::string>;
using Endpoints = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Position in a vector is the slot number and nullopt marks a vacant slot. The endpoints run
// parallel to the edges, so a vacant edge still needs an entry, which is a pair of kNoIndex.
struct Slots {
  std::vector<std::optional<std::string>> nodes;
  std::vector<std::optional<std::string>> edges;
  Endpoints endpoints;
};

// The same graph grown and shrunk through add and remove: every slot filled in ascending order
// (vacant ones with placeholders, placeholder edges on node 0), then the vacant slots emptied in
// ascending order, edges before nodes.
Graph build_by_operations(const Slots& s) {
  Graph g;
  // The placeholder keeps later nodes on their own index: for live, vacant, live the adds give 0,
  // 1, 2, and only afterwards is slot 1 emptied.
  for (const auto& n : s.nodes) g.add_node(n.value_or("placeholder"));
  std::vector<std::uint32_t> vacant_edges;
  for (std::uint32_t e = 0; e < s.edges.size(); ++e) {
    if (s.edges[e]) {
      g.add_edge(s.endpoints[e].first, s.endpoints[e].second, *s.edges[e]);
    } else {
      // Needs node slot 0 to exist, which is why random_slots makes no edges when there are no
      // node slots.
      g.add_edge(0, 0, "placeholder");
      vacant_edges.push_back(e);
    }
  }
  // The slot freed last is handed out first, so emptying in ascending order leaves the highest
  // vacant slot at the head of the free list. Doing the edges first also means that a vacant node
  // 0 has already lost its placeholder edges when it is removed.
  for (std::uint32_t e : vacant_edges) g.remove_edge(e);
  for (std::uint32_t i = 0; i < s.nodes.size(); ++i)
    if (!s.nodes[i]) g.remove_node(i);
  return g;
}

// Takes its own copy because nodes and edges are moved out of it; callers go on using their slots
// for the other build.
Graph build_from_slots(Slots s) {
  return Graph::from_slots(std::move(s.nodes), std::move(s.edges), s.endpoints);
}

// Random slots: some vacant nodes, some vacant edges, live edges (self-loops and parallel edges
// included) between live nodes only.
Slots random_slots(std::mt19937& rng) {
  Slots s;
  const int node_slots = std::uniform_int_distribution<int>(0, 10)(rng);
  std::bernoulli_distribution vacant(0.3);
  std::vector<std::uint32_t> live;
  for (int i = 0; i < node_slots; ++i) {
    if (vacant(rng)) {
      s.nodes.emplace_back();
    } else {
      s.nodes.emplace_back("n" + std::to_string(i));
      live.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // Placeholder edges of the reference build need a node slot.
  if (node_slots == 0) return s;
  const int edge_slots = std::uniform_int_distribution<int>(0, 40)(rng);
  for (int e = 0; e < edge_slots; ++e) {
    // With no live node the edge must be vacant: live.size() - 1 below would wrap around to the
    // largest size_t.
    if (live.empty() || vacant(rng)) {
      s.edges.emplace_back();
      s.endpoints.emplace_back(kNoIndex, kNoIndex);
    } else {
      std::uniform_int_distribution<std::size_t> pick(0, live.size() - 1);
      s.edges.emplace_back("e" + std::to_string(e));
      // Both draws are arguments of one call, so the compiler decides which is made first. The
      // comparison does not depend on it, since both builds read the same stored pair.
      s.endpoints.emplace_back(live[pick(rng)], live[pick(rng)]);
    }
  }
  return s;
}

// Follows one adjacency list by its raw links until kNoIndex and returns edge slots in list order,
// so comparing two walks also compares the order of linking.
std::vector<std::uint32_t> walk(const Graph& g, std::uint32_t n, Direction d) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t e = g.first_edge(n, d); e != kNoIndex;
       e = g.edge_links()[e].next[static_cast<int>(d)])
    out.push_back(e);
  return out;
}

// A failed ASSERT leaves only this function, not the test that called it, so callers check
// HasFatalFailure before going on. The slot counts are asserted first because the loops index both
// graphs up to the counts of the expected one.
void expect_same(const Graph& want, const Graph& got) {
  ASSERT_EQ(got.node_slot_count(), want.node_slot_count());
  ASSERT_EQ(got.edge_slot_count(), want.edge_slot_count());
  EXPECT_EQ(got.node_count(), want.node_count());
  EXPECT_EQ(got.edge_count(), want.edge_count());
  for (std::uint32_t i = 0; i < want.node_slot_count(); ++i) {
    SCOPED_TRACE("node slot " + std::to_string(i));
    ASSERT_EQ(got.contains_node(i), want.contains_node(i));
    EXPECT_EQ(got.node_live()[i], want.node_live()[i]);
    if (want.contains_node(i)) {
      EXPECT_EQ(*got.node_weight(i), *want.node_weight(i));
    }
    for (Direction d : {Direction::Outgoing, Direction::Incoming})
      EXPECT_EQ(walk(got, i, d), walk(want, i, d));
    // Vacant slots chain the free list through their links.
    for (int k = 0; k < 2; ++k)
      EXPECT_EQ(got.node_links()[i].next[k], want.node_links()[i].next[k]);
  }
  for (std::uint32_t e = 0; e < want.edge_slot_count(); ++e) {
    SCOPED_TRACE("edge slot " + std::to_string(e));
    ASSERT_EQ(got.contains_edge(e), want.contains_edge(e));
    if (want.contains_edge(e)) {
      EXPECT_EQ(*got.edge_weight(e), *want.edge_weight(e));
    }
    EXPECT_EQ(got.edge_endpoints(e), want.edge_endpoints(e));
    // Read on vacant slots as well, so a bulk build has to leave there the same links and node
    // fields as an add followed by a remove.
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(got.edge_links()[e].next[k], want.edge_links()[e].next[k]);
      EXPECT_EQ(got.edge_links()[e].node[k], want.edge_links()[e].node[k]);
    }
  }
}

TEST(StableGraphBuildTest, MatchesAddAndRemoveOnRandomGraphs) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Slots slots = random_slots(rng);
    Graph want = build_by_operations(slots);
    Graph got = build_from_slots(slots);
    expect_same(want, got);
    if (HasFatalFailure()) return;

    // Drain both free lists and go one past them: every add must land on the same slot, and
    // the lists must still agree afterwards.
    const std::uint64_t vacant_nodes = want.node_slot_count() - want.node_count();
    // The bound is inclusive to get one add more than there are vacancies: with 10 slots and 7
    // live nodes, four adds fill the three gaps and then open slot 10.
    for (std::uint64_t k = 0; k <= vacant_nodes; ++k)
      ASSERT_EQ(got.add_node("added"), want.add_node("added"));
    // Must come after the node adds. They leave at least one slot, so the subtraction cannot wrap
    // even if the round began empty, and they leave no vacant slot, so any index below the count
    // is a valid endpoint.
    const std::uint32_t anchor = static_cast<std::uint32_t>(want.node_slot_count() - 1);
    const std::uint64_t vacant_edges = want.edge_slot_count() - want.edge_count();
    for (std::uint64_t k = 0; k <= vacant_edges; ++k) {
      const std::uint32_t other = static_cast<std::uint32_t>(k % want.node_slot_count());
      ASSERT_EQ(got.add_edge(anchor, other, "added"), want.add_edge(anchor, other, "added"));
    }
    expect_same(want, got);
    if (HasFatalFailure()) return;
  }
}

TEST(StableGraphBuildTest, VacantSlotsAreReusedHighestFirst) {
  Slots s;
  // Odd slots are vacant: 0, 2 and 4 are live, 1 and 3 are free. The node adds below therefore
  // give 3, then 1, then the new slot 5.
  for (int i = 0; i < 5; ++i) s.nodes.emplace_back(i % 2 ? std::nullopt : std::optional<std::string>("n"));
  // Only edge slot 1 is live, from node 0 to node 4. Slots 3, 2 and 0 are reused in that order
  // before slot 4 is opened.
  for (int e = 0; e < 4; ++e) {
    s.edges.emplace_back(e == 1 ? std::optional<std::string>("e") : std::nullopt);
    s.endpoints.emplace_back(e == 1 ? std::pair{0u, 4u} : std::pair{kNoIndex, kNoIndex});
  }
  Graph g = build_from_slots(std::move(s));
  EXPECT_EQ(g.node_count(), 3u);
  EXPECT_EQ(g.edge_count(), 1u);
  EXPECT_EQ(g.add_node("a"), 3u);
  EXPECT_EQ(g.add_node("b"), 1u);
  EXPECT_EQ(g.add_node("c"), 5u);
  EXPECT_EQ(g.add_edge(0, 2, "x"), 3u);
  EXPECT_EQ(g.add_edge(0, 2, "y"), 2u);
  EXPECT_EQ(g.add_edge(0, 2, "z"), 0u);
  EXPECT_EQ(g.add_edge(0, 2, "w"), 4u);
  // Newest first: the adds in reverse, then the built edge.
  EXPECT_EQ(walk(g, 0, Direction::Outgoing), (std::vector<std::uint32_t>{4, 0, 2, 3, 1}));
}

TEST(StableGraphBuildTest, RefusesEdgesThatDoNotJoinLiveNodes) {
  struct Case {
    const char* what;
    Endpoints endpoints;
  };
  // Node slots: 0 live, 1 vacant.
  const Case cases[] = {
      {"source is a vacant slot", {{1, 0}}},
      {"target is a vacant slot", {{0, 1}}},
      {"target past the slots", {{0, 2}}},
      {"the none index", {{kNoIndex, 0}}},
      {"no endpoint pair", {}},
  };
  for (const Case& c : cases) {
    // Built anew for each case because from_slots is given the vectors by move. The single edge is
    // live in each case, so an empty endpoint list is too short for it.
    std::vector<std::optional<std::string>> nodes{"n", std::nullopt};
    std::vector<std::optional<std::string>> edges{"e"};
    EXPECT_THROW(Graph::from_slots(std::move(nodes), std::move(edges), c.endpoints),
                 InternalError)
        << c.what;
  }
}

TEST(StableGraphBuildTest, ManyVacantEdgeSlotsOnFewNodes) {
  // A handful of nodes under a million vacant edge slots: one pass, nothing per node.
  constexpr std::uint32_t kVacant = 1'000'000;
  std::vector<std::optional<std::string>> nodes{"a", "b", "c"};
  // The slots start out vacant, and filling the first and last leaves 1 to 1,000,000 free. The
  // first add below thus lands on 1,000,000 and the second on 999,999.
  std::vector<std::optional<std::string>> edges(kVacant + 2);
  Endpoints endpoints(kVacant + 2, {kNoIndex, kNoIndex});
  edges.front() = "first";
  endpoints.front() = {0, 1};
  edges.back() = "last";
  endpoints.back() = {2, 1};
  Graph g = Graph::from_slots(std::move(nodes), std::move(edges), endpoints);
  EXPECT_EQ(g.edge_count(), 2u);
  EXPECT_EQ(g.edge_slot_count(), kVacant + 2u);
  EXPECT_EQ(walk(g, 1, Direction::Incoming), (std::vector<std::uint32_t>{kVacant + 1, 0}));
  EXPECT_EQ(g.add_edge(0, 0, "x"), kVacant);
  EXPECT_EQ(g.add_edge(0, 0, "y"), kVacant - 1);
}

TEST(StableGraphBuildTest, AppendedEdgesMatchAddingThemOneByOne) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Vacant node slots are fine; vacant edge slots are not, so the start has none.
    Slots s = random_slots(rng);
    // Turns vacant edge slots into self-loops on node 0, since append_edges refuses a graph that
    // has a vacant edge slot.
    for (std::size_t e = 0; e < s.edges.size(); ++e)
      if (!s.edges[e]) s.edges[e] = "p" + std::to_string(e), s.endpoints[e] = {0, 0};
    std::vector<std::uint32_t> live;
    for (std::uint32_t i = 0; i < s.nodes.size(); ++i)
      if (s.nodes[i]) live.push_back(i);
    // Has to precede the look at node 0, as the node list may be empty, and the size() - 1 used
    // for picking.
    if (live.empty()) continue;
    if (!s.nodes[0]) {  // the placeholder edges above hang on node 0
      s.nodes[0] = "n0";
      // The live list was gathered before node 0 was revived, so it is added by hand.
      live.insert(live.begin(), 0);
    }
    Graph want = build_from_slots(s);
    Graph got = build_from_slots(s);
    Endpoints added;
    const int n = std::uniform_int_distribution<int>(1, 60)(rng);
    std::uniform_int_distribution<std::size_t> pick(0, live.size() - 1);
    for (int k = 0; k < n; ++k) added.emplace_back(live[pick(rng)], live[pick(rng)]);
    std::uint32_t first = kNoIndex;
    for (std::size_t k = 0; k < added.size(); ++k) {
      const std::uint32_t e =
          want.add_edge(added[k].first, added[k].second, "a" + std::to_string(k));
      // At least one edge is added in each round, so this is always set before it is compared with
      // the slot that append_edges returns.
      if (k == 0) first = e;
    }
    // The first callback gives the ends of the k-th new edge, the second writes its payload into
    // the string it is handed.
    const std::uint32_t base = got.append_edges(
        added.size(), [&](std::size_t k) { return EdgeEnds{added[k].first, added[k].second}; },
        [&](std::size_t k, std::string& w) { w = "a" + std::to_string(k); });
    EXPECT_EQ(base, first);
    expect_same(want, got);
    if (HasFatalFailure()) return;
  }
}

// Nodes n0, n1, n2 and the edge e0 from n0 to n1.
Graph three_nodes_one_edge() {
  Graph g;
  for (int i = 0; i < 3; ++i) g.add_node("n" + std::to_string(i));
  g.add_edge(0, 1, "e0");
  return g;
}

TEST(StableGraphBuildTest, AppendStopsCleanlyOnAFailure) {
  const auto start = three_nodes_one_edge;
  const Endpoints ends{{0, 1}, {1, 2}, {2, 2}, {2, 0}};
  auto ends_of = [&](std::size_t k) { return EdgeEnds{ends[k].first, ends[k].second}; };

  // A payload that fails keeps the edges before it, and the graph stays whole.
  Graph got = start();
  EXPECT_THROW(got.append_edges(ends.size(), ends_of,
                                [](std::size_t k, std::string& w) {
                                  // Edges a0 and a1 are in by now, which with e0 makes three. The
                                  // failing edge is the self-loop on node 2, so the walk over that
                                  // node's incoming edges would show it if it had been left half
                                  // linked.
                                  if (k == 2) throw std::runtime_error("bad payload");
                                  w = "a" + std::to_string(k);
                                }),
               std::runtime_error);
  Graph want = start();
  want.add_edge(0, 1, "a0");
  want.add_edge(1, 2, "a1");
  EXPECT_EQ(got.edge_count(), 3u);
  EXPECT_EQ(walk(got, 2, Direction::Incoming), walk(want, 2, Direction::Incoming));
  // Both graphs must give slot 3, the one the failed edge would have taken.
  EXPECT_EQ(got.add_edge(2, 0, "next"), want.add_edge(2, 0, "next"));
  expect_same(want, got);

  // An endpoint that is not a live node is refused.
  Graph dead;
  for (int i = 0; i < 3; ++i) dead.add_node("n" + std::to_string(i));
  dead.remove_node(1);
  EXPECT_THROW(dead.append_edges(1, [](std::size_t) { return EdgeEnds{0, 1}; },
                                 [](std::size_t, std::string&) {}),
               InternalError);
  EXPECT_EQ(dead.edge_count(), 0u);

  // A vacant edge slot would be handed out first by add_edge: the append refuses.
  Graph vacant = start();
  vacant.add_edge(1, 2, "gone");
  vacant.remove_edge(0);
  // The first pair joins nodes 0 and 1, both live, so the vacant slot 0 is the only ground for
  // refusal.
  EXPECT_THROW(vacant.append_edges(1, ends_of, [](std::size_t, std::string&) {}), InternalError);
  EXPECT_EQ(vacant.edge_count(), 1u);
}

TEST(StableGraphBuildTest, AppendedNodesMatchAddingThemOneByOne) {
  const auto start = three_nodes_one_edge;
  Graph want = start();
  Graph got = start();
  for (int k = 0; k < 5; ++k) want.add_node("a" + std::to_string(k));
  EXPECT_EQ(got.append_nodes(5, [](std::size_t k) { return "a" + std::to_string(k); }), 3u);
  expect_same(want, got);
  // Joins the last appended node to the first, showing that both ends of the new range 3 to 7
  // accept edges.
  EXPECT_EQ(got.add_edge(7, 3, "x"), want.add_edge(7, 3, "x"));
  expect_same(want, got);

  // A vacant node slot would be handed out first by add_node: the append refuses.
  Graph vacant = start();
  vacant.remove_node(1);
  EXPECT_THROW(vacant.append_nodes(1, [](std::size_t) { return std::string("a"); }),
               InternalError);
  EXPECT_EQ(vacant.node_count(), 2u);
}

}  // namespace
}  // namespace tovlex
