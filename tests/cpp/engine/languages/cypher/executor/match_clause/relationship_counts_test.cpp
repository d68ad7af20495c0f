// The relationship-count steps the fused paths build on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/languages/cypher/executor/match_clause/relationship_counts.h"

namespace tovlex::cypher {
namespace {

// These keys serve as both the filters passed to the counting steps and the types stored in the
// graph, so a test and its data cannot differ in spelling.
const InternedKey kRelCountPerson = InternedKey::from_name("Person");
const InternedKey kRelCountCity = InternedKey::from_name("City");
const InternedKey kRelCountKnows = InternedKey::from_name("KNOWS");

// 0 Person, 1 Person, 2 City, 3 Person (removed later); 0 -> 1, 1 -> 1 (loop), 2 -> 1, 3 -> 1,
// all KNOWS.
GraphBackend rel_count_graph() {
  // The ids returned by add_node are ignored, so the tests rely on insertion order giving nodes 0
  // to 3.
  GraphBackend g = GraphBackend::memory(make_arc<MemoryGraph>());
  const InternedKey types[] = {kRelCountPerson, kRelCountPerson, kRelCountCity, kRelCountPerson};
  for (int i = 0; i < 4; ++i)
    g.add_node(NodeData::inline_node(Value::int64(i), Value::null(), types[i]));
  // Node 1 ends up with four incoming relationships and one outgoing, the loop being in both sets.
  for (std::uint32_t from : {0u, 1u, 2u, 3u}) g.add_edge(from, 1, EdgeData(kRelCountKnows));
  return g;
}

// A count over both directions is the sum of two scans, here 1 + 3 = 4. Counting the loop in each
// half would give 5.
TEST(RelationshipCounts, TheIncomingHalfOfABothDirectionsCountLeavesSelfLoopsOut) {
  GraphBackend g = rel_count_graph();
  const Deadline none = Deadline::none();
  const std::uint64_t out =
      fused_edge_scan_step(g, 1, Direction::Both, tovlex::Direction::Outgoing, kRelCountKnows,
                           std::nullopt, none);
  const std::uint64_t in =
      fused_edge_scan_step(g, 1, Direction::Both, tovlex::Direction::Incoming, kRelCountKnows,
                           std::nullopt, none);
  EXPECT_EQ(out, 1u);
  EXPECT_EQ(in, 3u);  // 0, 2 and 3; the loop was counted going out
  // With an incoming pattern there is no outgoing half to count the loop, so it must be included
  // here.
  EXPECT_EQ(fused_edge_scan_step(g, 1, Direction::Incoming, tovlex::Direction::Incoming,
                                 kRelCountKnows, std::nullopt, none),
            4u);
  // Only persons at the other end.
  EXPECT_EQ(fused_edge_scan_step(g, 1, Direction::Incoming, tovlex::Direction::Incoming,
                                 std::nullopt, kRelCountPerson, none),
            3u);
}

// Removing node 3 takes its relationship along, which leaves node 0 and the loop as the persons
// pointing at node 1.
TEST(RelationshipCounts, VacantAndOutOfRangeNodesHaveNoRelationships) {
  GraphBackend g = rel_count_graph();
  g.remove_node(3);
  const MemoryGraph& m = *g.as_memory();
  RelationshipCountFilter f;
  f.direction = tovlex::Direction::Incoming;
  f.peer_node_type = kRelCountPerson;
  EXPECT_EQ(memory_node_relationship_count(m, 1, f, Deadline::none()), 2u);
  EXPECT_EQ(memory_node_relationship_count(m, 3, f, Deadline::none()), 0u);
  EXPECT_EQ(memory_node_relationship_count(m, 99, f, Deadline::none()), 0u);
}

TEST(RelationshipCounts, TypedCountTestsTheDeadlineEvery16384Steps) {
  GraphBackend g = rel_count_graph();
  TypedCountState state;
  state.backend = &g;
  // The deadline has passed before the first step, so the step number alone decides when the
  // failure shows.
  state.deadline = Deadline::after_ms(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  state.wanted_types = {kRelCountPerson};
  for (int i = 0; i < 16383; ++i) ASSERT_TRUE(typed_count_step(state, 0, 1)) << i;
  EXPECT_FALSE(state.error);
  EXPECT_EQ(state.counts[1], 16383);
  // This is step 16384, the first to look at the clock.
  EXPECT_FALSE(typed_count_step(state, 0, 1));
  ASSERT_TRUE(state.error);
  EXPECT_NE(state.error->find("timed out"), std::string::npos) << *state.error;
}

TEST(RelationshipCounts, TypedCountKeepsOnlyWantedSourceTypes) {
  GraphBackend g = rel_count_graph();
  TypedCountState state;
  state.backend = &g;
  state.wanted_types = {kRelCountCity};
  for (std::uint32_t from : {0u, 1u, 2u, 3u}) EXPECT_TRUE(typed_count_step(state, from, 1));
  // The size is checked before the lookup, so indexing cannot have added the entry.
  EXPECT_EQ(state.counts.size(), 1u);
  EXPECT_EQ(state.counts[1], 1);
}

}  // namespace
}  // namespace tovlex::cypher
