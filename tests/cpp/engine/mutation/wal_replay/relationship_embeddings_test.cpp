/*
 * Replays logged vectors for a group of parallel relationships over a graph that already holds
 * those relationships, then checks which edge received which vector. A fixture builds the graph, a
 * builder produces the records of one commit, and a reader reduces the replayed graph to pairs
 * that can be compared. The first test follows a commit that is accepted; the second bends the
 * same commit in five ways and expects an exact refusal message for each.
 */
#include "engine/mutation/wal_replay/relationship_embeddings.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/mutation/wal_replay/apply_records.h"
#include "engine/mutation/wal_replay/replay_driver.h"
#include "engine/session/execute.h"

namespace tovlex::wal_replay {
namespace {

// P1 -K{w:1}-> P2 and P1 -K{w:3}-> P2, checkpointed without vectors.
Arc<DirGraph> group_fixture() {
  Arc<DirGraph> g = make_arc<DirGraph>();
  session::execute_mut(DirGraph::prepare_graph_for_write(g),
                       "CREATE (a:P {id: 1})-[:K {w: 1}]->(b:P {id: 2}), (a)-[:K {w: 3}]->(b)",
                       session::ExecuteOptions{});
  return g;
}

// This names a type and two endpoints, not a single edge, so both parallel K edges share it and
// only their w tells them apart.
const WalRelationshipIdentity kGroup{"K", "P", Value::int64(1), "P", Value::int64(2)};

// The logged commit: the store K.note (2-d), the group's two members and their vectors.
std::vector<WalRecord> group_commit(std::vector<std::optional<EmbeddingVector>> cells,
                                    std::uint64_t dimension = 2) {
  wal::EdgeGroup topology{kGroup, {{{"w", Value::int64(1)}}, {{"w", Value::int64(3)}}}};
  // Cells pair with the topology members by position: cell 0 goes to the edge with w 1, cell 1 to
  // the edge with w 3.
  wal::EdgeGroupEmbeddings state{kGroup, 2, {{"note", std::move(cells)}}};
  // The malformed cases edit this list by position (1 is the topology, 2 the state), so the order
  // must stay as it is.
  return {WalRecord{wal::RelationshipEmbeddingStore{
              "K", "note", wal::RelationshipStoreSettings{dimension, "cosine", std::nullopt}}},
          WalRecord{std::move(topology)}, WalRecord{std::move(state)}};
}

// w of each relationship of the group -> its vector's first coordinate, or -1 without one.
std::vector<std::pair<std::int64_t, float>> group_vectors(const DirGraph& g) {
  std::vector<std::pair<std::int64_t, float>> out;
  // Without a store each edge reports -1, so the reader also works on the graph from before the
  // replay.
  const EmbeddingStore* store = relationship_store(g, "K", "note");
  NodeIndexIter it = g.backend.node_indices();
  while (auto node = it.next()) {
    EdgeCursor c = g.backend.edges_directed(*node, Direction::Outgoing);
    while (auto ref = c.next()) {
      const EdgeData* d = g.backend.edge_record(ref->edge);
      std::int64_t w = d->properties.front().second.as_int64();
      std::optional<std::span<const float>> v = store ? store->get(ref->edge) : std::nullopt;
      out.emplace_back(w, v ? (*v)[0] : -1.0f);
    }
  }
  // Sorting by w makes the expected list independent of the order in which edges are visited.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RelationshipEmbeddingReplay, GroupsAreRebuiltWithTheirMembersVectors) {
  Arc<DirGraph> g = group_fixture();
  ReplayOutcome out = replay_wal(
      g, {{5, group_commit({EmbeddingVector{{0.5f, 0.5f}, 9}, std::nullopt})}}, 4);
  ASSERT_TRUE(out.graph);
  EXPECT_EQ(group_vectors(*out.graph),
            (std::vector<std::pair<std::int64_t, float>>{{1, 0.5f}, {3, -1.0f}}));
  // The front pair is w 1, the edge that gains 0.5 in the replayed graph, so a write leaking into
  // the input would show here.
  EXPECT_TRUE(group_vectors(*g).empty() || group_vectors(*g).front().second == -1.0f)
      << "the loaded graph is left as it was";
}

TEST(RelationshipEmbeddingReplay, MalformedStatesRefuseTheOpen) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<WalRecord> records;
    std::string message;
  };
  std::vector<WalRecord> wrong_count = group_commit({std::nullopt, std::nullopt});
  std::get<wal::EdgeGroupEmbeddings>(wrong_count[2].v).member_count = 3;
  std::vector<WalRecord> no_topology = group_commit({std::nullopt, std::nullopt});
  // The loaded graph already holds both edges, yet the state is still refused: its topology has to
  // come earlier in the log.
  no_topology.erase(no_topology.begin() + 1);
  const Case cases[] = {
      {"a vector of the wrong dimension",
       group_commit({EmbeddingVector{{1.0f, 2.0f, 3.0f}, std::nullopt}, std::nullopt}),
       "relationship embedding 'K.note' has dimension 3, expected 2"},
      {"a coordinate that is not finite",
       group_commit({std::nullopt, EmbeddingVector{{1.0f, nan}, std::nullopt}}),
       "vector coordinate 1 must be finite (got NaN)"},
      {"a zero-dimension store", group_commit({std::nullopt, std::nullopt}, 0),
       "relationship embedding store 'K.note' has zero dimension"},
      {"another member count", wrong_count,
       "relationship group 'K' has 3 embedding members but 2 topology members"},
      {"a state without its topology", no_topology,
       "relationship group 'K' full state has no preceding topology record"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh graph, so no refusal can depend on an earlier one.
    Arc<DirGraph> g = group_fixture();
    try {
      replay_wal(g, {{5, c.records}}, 4);
      ADD_FAILURE() << c.what << ": replayed";
    } catch (const ReplayRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

}  // namespace
}  // namespace tovlex::wal_replay
