/*
 * Checks the per-type adjacency lists, edge counts and peer counts that a graph computes from its
 * edges and keeps until the graph changes. Most tests start from the small graph made by
 * build_typed, whose fixed edge numbers are what the expected arrays refer to. They request an
 * entry, compare it with values worked out by hand, then change the graph and request it again to
 * see that the stale entry is gone. The last test uses the cache template alone, with plain
 * integers, to pin what happens once a writer has thrown while holding its lock.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/graph/storage/backend_fixture.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/memory_graph.h"

namespace tovlex {
namespace derived_caches_test {

using namespace testing_backend;
using U32s = std::vector<std::uint32_t>;

// Nodes a=0, b=1, c=2; T edges 2 (a>b), 5 (a>c), 7 (b>c); slot 3 vacant; other slots KNOWS.
template <class G>
void build_typed(G& g) {
  for (int i = 0; i < 3; ++i)
    g.add_node(NodeData::inline_node(Value::int64(i), Value::null(), kPerson));
  const InternedKey t = kLivesIn;
  // The position in this list becomes the edge number, so the order matters: positions 2, 5 and 7
  // get the type under test. Edges 0 and 1 are self loops, which the self-loop filter checks rely
  // on.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> ends{
      {0, 0}, {1, 1}, {0, 1}, {2, 2}, {2, 0}, {0, 2}, {1, 0}, {1, 2}};
  for (std::uint32_t e = 0; e < ends.size(); ++e)
    g.add_edge(ends[e].first, ends[e].second, EdgeData(e == 2 || e == 5 || e == 7 ? t : kKnows));
  // Frees a number in the middle of the range, so that a later add_edge takes 3 again instead of
  // 8.
  g.remove_edge(3);
}

TEST(DerivedCaches, TypeAdjacencyListsAndCounts) {
  MappedGraph g;
  build_typed(g);
  Arc<TypeAdjacency> adj = g.type_adjacency(kLivesIn);
  EXPECT_EQ(adj->outgoing.nodes, (U32s{0, 1}));
  // The node at position i owns edges offsets[i] up to, but not including, offsets[i+1]: node 0
  // has places 0 and 1 (edges 2 and 5), node 1 has place 2 (edge 7).
  EXPECT_EQ(adj->outgoing.offsets, (U32s{0, 2, 3}));
  EXPECT_EQ(adj->outgoing.edges, (U32s{2, 5, 7}));
  EXPECT_EQ(adj->incoming.nodes, (U32s{1, 2}));
  EXPECT_EQ(adj->incoming.offsets, (U32s{0, 1, 3}));
  EXPECT_EQ(adj->incoming.edges, (U32s{2, 5, 7}));
  EXPECT_EQ(adj->by_target, (CountMap{{1, 1}, {2, 2}}));
  EXPECT_EQ(adj->by_source, (CountMap{{0, 2}, {1, 1}}));
  // The second argument caps the number of sources returned; without it both come back.
  EXPECT_EQ(g.type_sources(kLivesIn, 1), (U32s{0}));
  EXPECT_EQ(g.type_sources(kLivesIn), (U32s{0, 1}));
  // Cached: the same entry comes back.
  EXPECT_TRUE(Arc<TypeAdjacency>::ptr_eq(adj, g.type_adjacency(kLivesIn)));

  // A type without edges gets an empty entry.
  Arc<TypeAdjacency> none = g.type_adjacency(key("NONE"));
  EXPECT_TRUE(none->outgoing.nodes.empty());
  // There is one offset more than there are nodes, so even an empty entry holds a single 0.
  EXPECT_EQ(none->outgoing.offsets, (U32s{0}));
  EXPECT_TRUE(g.type_sources(key("NONE")).empty());
}

using Range = std::pair<std::uint32_t, std::uint32_t>;

// The other ends, the places by node and whether the slices read backwards follow the lists;
// a slot reused by a later edge of the type breaks that order.
template <class G>
void check_peers_places_and_order() {
  G g;
  build_typed(g);
  Arc<TypeAdjacency> adj = g.type_adjacency(kLivesIn);
  // Peers run parallel to the edges array: edge 2 leads to node 1, edges 5 and 7 to node 2.
  EXPECT_EQ(adj->outgoing.peers, (U32s{1, 2, 2}));
  EXPECT_EQ(adj->incoming.peers, (U32s{0, 0, 1}));
  struct Case {
    std::uint32_t node;
    Range out, in;
  };
  // A node with no edges in a direction and a node number past the graph both give the empty range
  // {0, 0}.
  for (const Case& c : {Case{0, {0, 2}, {0, 0}}, Case{1, {2, 3}, {0, 1}}, Case{2, {0, 0}, {1, 3}},
                        Case{99, {0, 0}, {0, 0}}}) {
    EXPECT_EQ(adj->outgoing.range_of(c.node), c.out) << c.node;
    EXPECT_EQ(adj->incoming.range_of(c.node), c.in) << c.node;
  }
  EXPECT_FALSE(adj->outgoing.place.empty());
  EXPECT_TRUE(adj->outgoing.descending_is_list_order);
  EXPECT_TRUE(adj->incoming.descending_is_list_order);

  // Slot 3 taken again: node 0's list is 3, 5, 2, its slice 2, 3, 5.
  EXPECT_EQ(g.add_edge(0, 1, EdgeData(kLivesIn)), 3u);
  Arc<TypeAdjacency> after = g.type_adjacency(kLivesIn);
  EXPECT_FALSE(Arc<TypeAdjacency>::ptr_eq(adj, after));
  EXPECT_EQ(after->outgoing.edges, (U32s{2, 3, 5, 7}));
  EXPECT_EQ(after->outgoing.range_of(0), (Range{0, 3}));
  // Read backwards the slice gives 5, 3, 2, which is not the list's 3, 5, 2.
  EXPECT_FALSE(after->outgoing.descending_is_list_order);
  EXPECT_TRUE(after->incoming.descending_is_list_order);  // node 1: list 3, 2
}

TEST(DerivedCaches, TypeAdjacencyPeersPlacesAndListOrder) {
  check_peers_places_and_order<MemoryGraph>();
  check_peers_places_and_order<MappedGraph>();
}

TEST(DerivedCaches, FilteredCountsAgreeBetweenWalkAndTypeAdjacency) {
  GraphBackend mem, mapped = GraphBackend::mapped(make_arc<MappedGraph>());
  build_typed(mem.memory_mut());
  build_typed(mapped.mapped_mut());
  const Deadline far = Deadline::after_ms(3'600'000);
  // Node 3 does not exist; both backends must agree there too.
  for (std::uint32_t n = 0; n < 4; ++n)
    for (Direction d : {Direction::Outgoing, Direction::Incoming})
      for (auto type : {std::optional<InternedKey>{}, std::optional{kLivesIn}})
        for (auto peer : {std::optional<InternedKey>{}, std::optional{kPerson}})
          for (bool noself : {false, true})
            for (const Deadline* dl : {static_cast<const Deadline*>(nullptr), &far}) {
              EdgeCountFilter f{d, type, peer, noself};
              const Deadline& deadline = dl ? *dl : Deadline::none();
              EXPECT_EQ(mem.count_edges_filtered(n, f, deadline),
                        mapped.count_edges_filtered(n, f, deadline))
                  << n << " " << int(d) << " " << type.has_value() << peer.has_value() << noself;
            }
  // Node 0 has outgoing edges 0 (to itself), 2 and 5. The type filter keeps 2 and 5, the self-loop
  // filter drops 0, and no peer is a kCity node.
  EXPECT_EQ(mem.count_edges_filtered(0, EdgeCountFilter{Direction::Outgoing, kLivesIn, {}, {}}), 2u);
  EXPECT_EQ(mem.count_edges_filtered(0, EdgeCountFilter{Direction::Outgoing, {}, {}, true}), 2u);
  EXPECT_EQ(mem.count_edges_filtered(0, EdgeCountFilter{Direction::Outgoing, {}, kCity, false}), 0u);
}

TEST(DerivedCaches, PeerCountsAndAPassedDeadline) {
  MemoryGraph g;
  build_typed(g);
  // The clock is read before the first edge: a passed deadline fails even for one edge.
  const Deadline passed = Deadline::at(Deadline::Clock::now() - std::chrono::seconds(2),
                                       Deadline::Clock::now() - std::chrono::seconds(1));
  EXPECT_THROW(g.peer_counts(kLivesIn, passed), EngineError);
  EXPECT_FALSE(g.peer_count_cache().contains(kLivesIn));
  try {
    // With edge 3 removed, node 2 has one outgoing edge, number 4.
    g.count_edges_filtered(2, EdgeCountFilter{Direction::Outgoing, {}, {}, false}, passed);
    ADD_FAILURE() << "no timeout";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CypherTimeout);
    EXPECT_EQ(e.message(), "Query timed out");
  }
  Arc<PeerCounts> pc = g.peer_counts(kLivesIn);
  EXPECT_EQ(*pc->by_target, (CountMap{{1, 1}, {2, 2}}));
  EXPECT_EQ(*pc->by_source, (CountMap{{0, 2}, {1, 1}}));
  EXPECT_EQ(g.peer_counts_directed(kLivesIn, 1), (CountMap{{0, 2}, {1, 1}}));
  EXPECT_TRUE(g.peer_count_cache().contains(kLivesIn));

  // A new edge empties the cache; the next request sees it.
  g.add_edge(2, 1, EdgeData(kLivesIn));
  EXPECT_FALSE(g.peer_count_cache().contains(kLivesIn));
  // Node 1 is now the target of edge 2 and the new edge, node 2 still of 5 and 7.
  EXPECT_EQ(g.peer_counts_outgoing(kLivesIn), (CountMap{{1, 2}, {2, 2}}));
  // The old entry stays valid for whoever still holds it.
  EXPECT_EQ(pc->by_target->at(1), 1u);
  // Copies start empty.
  MemoryGraph copy(g);
  EXPECT_EQ(copy.peer_count_cache().size(), 0u);
}

TEST(DerivedCaches, PoisonedCacheIsBypassedAndNotCleared) {
  DerivedCache<int, int> cache;
  EXPECT_EQ(*cache.get_or_build(1, [] { return 10; }), 10);
  EXPECT_EQ(*cache.get_or_build(1, [] { return 11; }), 10);  // first stored wins
  try {
    // The exception destroys the write guard during unwinding, and that is what poisons the lock.
    auto w = cache.lock().write();
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(cache.lock().poisoned());
  cache.clear();  // skipped, and no failure
  EXPECT_EQ(*cache.get_or_build(1, [] { return 12; }), 12);  // rebuilt, not stored
  EXPECT_EQ(*cache.get_or_build(2, [] { return 20; }), 20);
  cache.lock().clear_poison();
  // Key 1 survived because the clear above was skipped; key 2 was built under poison and so never
  // stored.
  EXPECT_TRUE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  cache.clear();
  EXPECT_FALSE(cache.contains(1));
}

}  // namespace
}  // namespace tovlex
