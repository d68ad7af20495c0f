// Relationship totals and per-type peer counts on every backend kind that keeps them.
#include <gtest/gtest.h>

#include <vector>

#include "backend_fixture.h"
#include "engine/graph/storage/peer_counts.h"

namespace tovlex {
namespace {

using testing_backend::kKnows;
using testing_backend::kLivesIn;
using testing_backend::kPerson;

// a(0) -KNOWS-> b(1) twice (parallel), b -KNOWS-> b (self-loop), a -LIVES_IN-> b.
void build_peers(GraphBackend& g) {
  // Nodes are numbered in the order they are added, so "a" is 0 and "b" is 1, as the edge calls
  // below assume. Edges are numbered in the same way, which makes the self-loop edge 2.
  for (const char* id : {"a", "b"})
    g.add_node(NodeData::inline_node(Value::string(id), Value::null(), kPerson));
  g.add_edge(0, 1, EdgeData(kKnows));
  g.add_edge(0, 1, EdgeData(kKnows));
  g.add_edge(1, 1, EdgeData(kKnows));
  g.add_edge(0, 1, EdgeData(kLivesIn));
}

// The recording backend wraps a memory graph and is filled through the wrapper, so the same four
// edges reach it by another path.
std::vector<GraphBackend> peer_backends() {
  std::vector<GraphBackend> out;
  out.push_back(GraphBackend::memory(make_arc<MemoryGraph>()));
  out.push_back(GraphBackend::mapped(make_arc<MappedGraph>()));
  out.push_back(GraphBackend::recording(GraphBackend::memory(make_arc<MemoryGraph>())));
  for (GraphBackend& g : out) build_peers(g);
  return out;
}

TEST(PeerCounts, ParallelRelationshipsCountSeparatelyOnEveryBackend) {
  for (const GraphBackend& g : peer_backends()) {
    SCOPED_TRACE(static_cast<int>(g.innermost().kind()));
    EXPECT_EQ(relationship_total(g), 4u);
    std::optional<CountMap> by_target = peer_counts_for_type(g, kKnows);
    ASSERT_TRUE(by_target);
    // The counts are grouped by target. Node 1 receives both parallel edges and its own self-loop,
    // hence 3; node 0 receives none and has no entry.
    EXPECT_EQ(*by_target, (CountMap{{1, 3}}));
    std::optional<CountMap> by_source =
        peer_counts_for_type_directed(g, kKnows, 1, Deadline::none());
    ASSERT_TRUE(by_source);
    EXPECT_EQ(*by_source, (CountMap{{0, 2}, {1, 1}}));
    // A type without relationships gives an empty table, not none.
    std::optional<CountMap> none_of_type =
        peer_counts_for_type(g, InternedKey::from_name("MISSING"));
    ASSERT_TRUE(none_of_type);
    EXPECT_TRUE(none_of_type->empty());
  }
}

TEST(PeerCounts, PerTypeTotalsAndSelfLoopsFromTheRelationshipSlots) {
  for (const GraphBackend& g : peer_backends()) {
    SCOPED_TRACE(static_cast<int>(g.innermost().kind()));
    auto by_type = relationship_counts_by_type(g);
    ASSERT_TRUE(by_type);
    EXPECT_EQ(by_type->size(), 2u);
    EXPECT_EQ(by_type->at(kKnows), 3u);
    EXPECT_EQ(by_type->at(kLivesIn), 1u);
    EXPECT_EQ(self_loop_count(g, kKnows, Deadline::none()), std::optional<std::uint64_t>(1));
    // The type exists but has no self-loop, so the answer is a zero and not an empty optional.
    EXPECT_EQ(self_loop_count(g, kLivesIn, Deadline::none()), std::optional<std::uint64_t>(0));
  }
}

TEST(PeerCounts, RemovedRelationshipsAreNotCounted) {
  GraphBackend g = GraphBackend::memory(make_arc<MemoryGraph>());
  build_peers(g);
  // Removing the self-loop lowers the KNOWS count from 3 to 2, the total from 4 to 3 and the peer
  // count of node 1 from 3 to 2.
  g.remove_edge(2);  // the self-loop
  EXPECT_EQ(relationship_counts_by_type(g)->at(kKnows), 2u);
  EXPECT_EQ(*self_loop_count(g, kKnows, Deadline::none()), 0u);
  EXPECT_EQ(relationship_total(g), 3u);
  EXPECT_EQ(*peer_counts_for_type(g, kKnows), (CountMap{{1, 2}}));
}

TEST(PeerCounts, CopiesAreTheCallersOwn) {
  GraphBackend g = GraphBackend::memory(make_arc<MemoryGraph>());
  build_peers(g);
  CountMap first = *peer_counts_for_type(g, kKnows);
  // Changes the returned map and then asks again: the extra entry must not show up in a later
  // answer.
  first[7] = 99;
  EXPECT_EQ(*peer_counts_for_type(g, kKnows), (CountMap{{1, 3}}));
}

TEST(PeerCounts, AForkAnswersOnlyTheDirectedForm) {
  GraphBackend base = GraphBackend::memory(make_arc<MemoryGraph>());
  build_peers(base);
  // The fork is built on the same graph that base still holds, and std::get throws if base holds
  // another kind.
  Arc<MemoryGraph> shared = std::get<Arc<MemoryGraph>>(base.variant());
  GraphBackend fork = GraphBackend::forked(shared);
  fork.add_node(NodeData::inline_node(Value::string("c"), Value::null(), kPerson));
  EXPECT_EQ(relationship_total(fork), 4u);
  // An empty optional means that this backend cannot answer, unlike the empty table given for a
  // type without edges. The directed form still works on a fork, and its direction 0 groups by
  // target. The added node has no edges, so the counts stay as they were.
  EXPECT_FALSE(peer_counts_for_type(fork, kKnows));
  EXPECT_EQ(*peer_counts_for_type_directed(fork, kKnows, 0, Deadline::none()), (CountMap{{1, 3}}));
}

}  // namespace
}  // namespace tovlex
