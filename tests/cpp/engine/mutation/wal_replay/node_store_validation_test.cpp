#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/mutation/wal_replay/apply_records.h"
#include "engine/mutation/wal_replay/declaration_apply.h"
#include "engine/mutation/wal_replay/replay_driver.h"

namespace tovlex::wal_replay {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

NodeStoreDelta delta(std::uint64_t dimension, std::vector<std::vector<float>> vectors,
                     bool present = true, bool reset = true) {
  NodeStoreDelta d;
  d.node_type = "Doc";
  d.text_column = "body";
  d.dimension = dimension;
  d.present = present;
  d.reset = reset;
  std::int64_t id = 1;
  for (std::vector<float>& v : vectors) d.entries.push_back({Value::int64(id++), std::move(v)});
  return d;
}

// The refusal of validate_node_store_deltas, empty when it accepts. The graph holds no nodes, so
// every entry names a node that is gone: those are checked all the same.
std::string refusal(const DirGraph& g, NodeStoreDelta d) {
  DeclarationPlan plan;
  plan.node_embeddings.push_back(std::move(d));
  try {
    validate_node_store_deltas(g, plan);
  } catch (const ReplayRefused& e) {
    return e.what();
  }
  return "";
}

TEST(NodeStoreValidationTest, EveryVectorIsCheckedBeforeAnythingIsApplied) {
  DirGraph g;
  // A kept store of dimension 3 decides the length of vectors added to it.
  g.node_embeddings.insert_or_assign(EmbeddingRegistryKey{"Doc", "body_emb"},
                                     make_arc<EmbeddingStore>(EmbeddingStore::with_dimension(3)));
  DirGraph empty;
  const std::string prefix = "Invalid embedding payload 'Doc.body': ";
  struct Case {
    const char* name;
    const DirGraph& graph;
    NodeStoreDelta d;
    std::string expected;
  };
  const Case cases[] = {
      {"fits", empty, delta(2, {{1, 2}, {0, -3}}), ""},
      {"longer than declared", empty, delta(2, {{1, 2}, {1, 2, 3}}),
       prefix + "declared dimension 2 but found vector dimension 3"},
      {"NaN", empty, delta(2, {{1, kNaN}}),
       prefix + "vector coordinate 1 must be finite (got NaN)"},
      {"inf", empty, delta(3, {{kInf, 0, 0}}),
       prefix + "vector coordinate 0 must be finite (got inf)"},
      {"-inf in a later entry", empty, delta(2, {{1, 1}, {0, -kInf}}),
       prefix + "vector coordinate 1 must be finite (got -inf)"},
      {"largest finite float", empty,
       delta(1, {{std::numeric_limits<float>::max()}, {-std::numeric_limits<float>::max()}}), ""},
      {"no declared dimension: the first vector's", empty, delta(0, {{1, 2}, {3}}),
       prefix + "declared dimension 2 but found vector dimension 1"},
      {"added to a kept store of another dimension", g, delta(0, {{1, 2}}, true, false),
       prefix + "declared dimension 3 but found vector dimension 2"},
      {"a store built again takes the logged dimension", g, delta(2, {{1, 2}}, true, true), ""},
      {"a removed store is not checked", empty, delta(2, {{kNaN}}, false), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.graph, c.d), c.expected) << c.name;
}

// The replay itself runs the check: a logged window whose vector has a NaN coordinate is refused
// before its rows land, and the loaded graph keeps neither the node nor the store.
TEST(NodeStoreValidationTest, AReplayedWindowWithANonFiniteVectorIsRefusedWhole) {
  Arc<DirGraph> g = make_arc<DirGraph>();
  wal::EmbeddingStoreChange change;
  change.node_type = "Doc";
  change.text_column = "body";
  change.dimension = 2;
  change.entries.push_back({Value::int64(1), {0.5f, kNaN}, std::nullopt});
  const std::vector<wal::WalFrame> frames = {
      {1, {wal::NodeUpsert{"Doc", Value::int64(1), Value::null(), {}}, change}}};
  try {
    replay_wal(g, frames, 0);
    ADD_FAILURE() << "replayed";
  } catch (const ReplayRefused& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid embedding payload 'Doc.body': vector coordinate 1 must be finite (got NaN)");
  }
  EXPECT_FALSE(g->lookup_by_id("Doc", Value::int64(1)).has_value());
  EXPECT_TRUE(g->node_embeddings.empty());
  // The same window with a finite vector replays.
  std::vector<wal::WalFrame> fine = frames;
  std::get<wal::EmbeddingStoreChange>(fine[0].records[1].v).entries[0].vector = {0.5f, 1.0f};
  ReplayOutcome replayed = replay_wal(g, fine, 0);
  ASSERT_TRUE(replayed.graph);
  EXPECT_TRUE(replayed.graph->lookup_by_id("Doc", Value::int64(1)).has_value());
  EXPECT_EQ(replayed.graph->node_embeddings.size(), 1u);
}

}  // namespace
}  // namespace tovlex::wal_replay
