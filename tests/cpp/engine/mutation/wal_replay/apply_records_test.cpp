/*
 * Replays logged records over a small checkpointed graph and compares the outcome as sorted text
 * lines. The ApplyRecordsTest cases feed records to a ReplayPlan in log order and then let
 * apply_records change a writable graph in place. The ReplayDriverTest cases hand whole frames to
 * replay_wal together with the number of the last frame the checkpoint covers; it leaves the graph
 * it was given unchanged and returns a new one, or none when there was nothing to apply. Refusals
 * arrive as ReplayRefused, and several tests describe the loaded graph before and after to show
 * that it did not change.
 */
#include "engine/mutation/wal_replay/apply_records.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/wal_replay/replay_driver.h"
#include "engine/session/execute.h"

namespace tovlex::wal_replay {
namespace {

// The checkpointed graph every case starts from: P1 -K{w:1}-> P2, P1 -K{w:3}-> P2, P3 with
// the secondary labels A and B.
Arc<DirGraph> apply_fixture() {
  Arc<DirGraph> g = make_arc<DirGraph>();
  session::execute_mut(DirGraph::prepare_graph_for_write(g),
                       "CREATE (a:P {id: 1})-[:K {w: 1}]->(b:P {id: 2}), (a)-[:K {w: 3}]->(b), "
                       "(:P:A:B {id: 3})",
                       session::ExecuteOptions{});
  return g;
}

// Sorted lines: "P 1 [labels] {props}" per node and "K 1->2 {w:1}" per relationship.
std::vector<std::string> describe(const DirGraph& g) {
  std::vector<std::string> out;
  NodeIndexIter it = g.backend.node_indices();
  while (auto node = it.next()) {
    auto ident = g.backend.node_type_and_id(*node, g.interner);
    std::optional<NodeView> view = g.backend.node_view(*node);
    std::vector<std::string> props;
    for (const auto& [k, v] : view->properties())
      props.push_back(g.interner.resolve(k) + ":" + v.to_display_string());
    // Sorted so that the text does not depend on the order in which the graph hands out
    // properties; the labels below are sorted for the same reason.
    std::sort(props.begin(), props.end());
    std::vector<std::string> labels = g.label_names(*node);
    std::sort(labels.begin(), labels.end());
    out.push_back(fmt::format("{} {} [{}] {{{}}}", ident->first, ident->second.to_display_string(),
                              fmt::join(labels, ","), fmt::join(props, ",")));
    // Following outgoing relationships alone lists each one once, at its source. Parallel
    // relationships give separate lines, which lets the tests count them.
    EdgeCursor c = g.backend.edges_directed(*node, Direction::Outgoing);
    while (auto ref = c.next()) {
      auto target = g.backend.node_type_and_id(ref->target, g.interner);
      std::vector<std::string> eprops;
      // Relationship properties keep their iteration order, so an expected line is predictable as
      // long as the relationship has one property, as those here do.
      for (const auto& [k, v] : g.backend.edge_record(ref->edge)->properties)
        eprops.push_back(g.interner.resolve(k) + ":" + v.to_display_string());
      out.push_back(fmt::format("{} {}->{} {{{}}}", g.interner.resolve(ref->connection_type),
                                ident->second.to_display_string(),
                                target->second.to_display_string(), fmt::join(eprops, ",")));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Names the K relationships between two P nodes by endpoint type and id; it does not tell parallel
// ones apart.
WalRelationshipIdentity k_rel(std::int64_t from, std::int64_t to) {
  return {"K", "P", Value::int64(from), "P", Value::int64(to)};
}
WalPropertyList w(std::int64_t v) { return {{"w", Value::int64(v)}}; }

TEST(ApplyRecordsTest, PlansBringTheGraphToTheLoggedState) {
  struct Case {
    const char* name;
    std::vector<WalRecord> records;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> p3 = {"P 3 [A,B] {}"};
  auto with = [](std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  // Three cases need working out. The group state 1, 1, 2 meets relationships with w 1 and 3 and
  // must end as 1, 1 and 2, so equal entries count separately and 3 goes. The label list B, P, C
  // turns [A,B] into [B,C]: A is dropped because it is not listed, and P does not appear as a
  // secondary label because it is the node's own type. Both relationships to the unknown Q 7 end
  // at one node marked _provisional.
  const std::vector<Case> cases = {
      {"delete a checkpointed node with its relationships",
       {wal::NodeDelete{"P", Value::int64(1)}},
       with({"P 2 [] {}", "P 3 [A,B] {}"})},
      {"delete and re-create: the old relationships stay gone",
       {wal::NodeDelete{"P", Value::int64(1)},
        wal::NodeUpsert{"P", Value::int64(1), Value::null(), {{"x", Value::int64(9)}}}},
       with({"P 1 [] {x:9}", "P 2 [] {}", "P 3 [A,B] {}"})},
      {"a relationship to an id that exists nowhere gets one provisional endpoint",
       {wal::EdgeUpsert{{"K", "P", Value::int64(3), "Q", Value::int64(7)}, w(5)},
        wal::EdgeUpsert{{"J", "P", Value::int64(2), "Q", Value::int64(7)}, w(6)}},
       with({"J 2->7 {w:6}", "K 1->2 {w:1}", "K 1->2 {w:3}", "K 3->7 {w:5}", "P 1 [] {}",
             "P 2 [] {}", "P 3 [A,B] {}", "Q 7 [] {_provisional:true}"})},
      {"a removal between missing nodes is passed over",
       {wal::EdgeDelete{{"K", "P", Value::int64(8), "P", Value::int64(9)}}},
       with({"K 1->2 {w:1}", "K 1->2 {w:3}", "P 1 [] {}", "P 2 [] {}", "P 3 [A,B] {}"})},
      {"a group state keeps what matches and replaces the rest",
       {wal::EdgeGroup{k_rel(1, 2), {w(1), w(1), w(2)}}},
       with({"K 1->2 {w:1}", "K 1->2 {w:1}", "K 1->2 {w:2}", "P 1 [] {}", "P 2 [] {}",
             "P 3 [A,B] {}"})},
      {"an empty group state removes the group",
       {wal::EdgeGroup{k_rel(1, 2), {}}},
       with({"P 1 [] {}", "P 2 [] {}", "P 3 [A,B] {}"})},
      {"a label list is the whole secondary set",
       {wal::NodeLabels{"P", Value::int64(3), {"B", "P", "C"}}},
       with({"K 1->2 {w:1}", "K 1->2 {w:3}", "P 1 [] {}", "P 2 [] {}", "P 3 [B,C] {}"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Arc<DirGraph> g = apply_fixture();
    ReplayPlan plan;
    // The plan takes the records in log order, which matters where a delete is followed by an
    // upsert of the same node.
    for (const WalRecord& r : c.records) plan.observe(r);
    apply_records(DirGraph::make_writable(g), plan);
    EXPECT_EQ(describe(*g), c.expected);
  }
}

// The fixture has two K relationships from 1 to 2, so a record that names just the endpoints could
// mean either one. Removal and upsert must both be refused instead of picking one.
TEST(ApplyRecordsTest, ASingleEdgeActionOverParallelRelationshipsIsRefused) {
  for (bool removal : {false, true}) {
    Arc<DirGraph> g = apply_fixture();
    ReplayPlan plan;
    if (removal) {
      plan.observe(wal::EdgeDelete{k_rel(1, 2)});
    } else {
      plan.observe(wal::EdgeUpsert{k_rel(1, 2), w(4)});
    }
    try {
      apply_records(DirGraph::make_writable(g), plan);
      ADD_FAILURE() << "applied";
    } catch (const ReplayRefused& e) {
      EXPECT_EQ(std::string(e.what()),
                "ambiguous legacy WAL edge action for K from P(1) to P(2): multiple matching "
                "relationships have no v2/v3 edge discriminator; refusing recovery without "
                "complete group state");
    }
  }
}

// Both runs end with the same description, one relationship with w 2, so added_edges is what tells
// an update (0 added) from a removal followed by a new relationship (1 added).
TEST(ApplyRecordsTest, AnUpsertUpdatesInPlaceUnlessARemovalCameFirst) {
  for (bool removal_first : {false, true}) {
    Arc<DirGraph> g = make_arc<DirGraph>();
    session::execute_mut(DirGraph::prepare_graph_for_write(g),
                         "CREATE (:P {id: 1})-[:K {w: 1}]->(:P {id: 2})", session::ExecuteOptions{});
    DirGraph& writable = DirGraph::make_writable(g);
    ReplayPlan plan;
    if (removal_first) plan.observe(wal::EdgeDelete{k_rel(1, 2)});
    plan.observe(wal::EdgeUpsert{k_rel(1, 2), w(2)});
    // After a removal the relationship is created anew; otherwise the match is updated.
    ReplayApplyResult result = apply_records(writable, plan);
    EXPECT_EQ(result.added_edges.size(), removal_first ? 1u : 0u);
    EXPECT_EQ(describe(writable),
              (std::vector<std::string>{"K 1->2 {w:2}", "P 1 [] {}", "P 2 [] {}"}));
  }
}

TEST(ReplayDriverTest, FramesAtOrBelowTheCheckpointAreSkippedWhole) {
  Arc<DirGraph> g = apply_fixture();
  const std::vector<std::string> loaded = describe(*g);
  const std::uint64_t version = g->change_counter;
  // A property that holds a node_ref makes the record one that replay refuses, so the test can
  // tell whether frame 4 was read at all.
  WalRecord node_ref =
      wal::NodeUpsert{"P", Value::int64(1), Value::null(), {{"r", Value::node_ref(0)}}};
  std::vector<wal::WalFrame> frames = {{4, {node_ref}}, {5, {}}};

  // Frame 4 is in the checkpoint; frame 5 holds nothing: nothing to apply, last_lsn 5.
  ReplayOutcome same = replay_wal(g, frames, 4);
  // No new graph is returned, yet last_lsn still moves on to 5 because the empty frame was passed.
  EXPECT_FALSE(same.graph);
  EXPECT_EQ(same.last_lsn, 5u);

  // One past the checkpoint, the slot reference is refused before anything is applied.
  try {
    replay_wal(g, frames, 3);
    ADD_FAILURE() << "replayed";
  } catch (const ReplayRefused& e) {
    EXPECT_EQ(std::string(e.what()).rfind("WAL frame 4 contains a legacy endpoint reference", 0),
              0u);
  }
  // A relationship vector patch without the group record it patches is refused, never skipped.
  frames.push_back({6, {wal::EdgeGroupEmbeddingPatch{
                           {"K", "P", Value::null(), "P", Value::null()}, {}, {}, {}, {}, {}}}});
  try {
    replay_wal(g, frames, 4);
    ADD_FAILURE() << "replayed";
  } catch (const ReplayRefused& e) {
    EXPECT_EQ(std::string(e.what()),
              "relationship embedding patch for 'K' has no preceding topology record");
  }
  // A settings payload that does not decode is refused naming its frame and kind; the loaded
  // graph is untouched.
  frames.back() = {6, {wal::SpatialConfig{"P", "{\"location\": [\"lat\"]}"}}};
  try {
    replay_wal(g, frames, 4);
    ADD_FAILURE() << "replayed";
  } catch (const ReplayRefused& e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "WAL frame 6 holds a SetSpatialConfig record whose payload does not decode", 0),
              0u);
  }
  EXPECT_EQ(describe(*g), loaded);

  // A replay on a copy: one version past the loaded graph, which stays as it was.
  frames = {{7, {wal::SchemaVersion{3}}}};
  // Frame 7 comes straight after checkpoint 4: a frame number has to lie above the checkpoint, not
  // to follow it without a gap.
  ReplayOutcome replayed = replay_wal(g, frames, 4);
  ASSERT_TRUE(replayed.graph);
  EXPECT_EQ(replayed.last_lsn, 7u);
  EXPECT_EQ(replayed.graph->user_schema_version, 3u);
  EXPECT_EQ(replayed.graph->change_counter, version + 1);
  EXPECT_EQ(g->user_schema_version, 0u);
  EXPECT_EQ(describe(*g), loaded);
}

// A log written before frames carried the recorded kinds leaves the kinds its rows suggest; a
// log that carries them leaves exactly those, in their last form, and a removed entry goes.
TEST(ReplayDriverTest, LoggedTypeKindsReplaceWhatTheRowsSuggest) {
  Arc<DirGraph> g = apply_fixture();
  const WalRecord row =
      wal::NodeUpsert{"Q", Value::int64(1), Value::string("t"), {{"v", Value::int64(2)}}};
  // Without a kinds record, the kinds come from the row: title from its string title, v from its
  // integer property. The id gets no entry.
  ReplayOutcome older = replay_wal(g, {{5, {row}}}, 4);
  ASSERT_TRUE(older.graph);
  EXPECT_EQ(older.graph->node_type_metadata->at("Q"),
            (TextMap{{"title", "String"}, {"v", "Int64"}}));

  // Frame 5 records v as Float64, and frame 6 restates Q as id and v with Int64. The later record
  // replaces the earlier one whole, and title, which the row alone would suggest, does not appear.
  // The last record removes the entry for P.
  ReplayOutcome logged = replay_wal(
      g,
      {{5, {row, wal::NodeTypeKinds{"Q", {"v"}, {"Float64"}, true}}},
       {6, {wal::NodeTypeKinds{"Q", {"id", "v"}, {"UniqueId", "Int64"}, true},
            wal::NodeTypeKinds{"P", {}, {}, false}}}},
      4);
  ASSERT_TRUE(logged.graph);
  EXPECT_EQ(logged.graph->node_type_metadata->at("Q"), (TextMap{{"id", "UniqueId"}, {"v", "Int64"}}));
  EXPECT_FALSE(logged.graph->node_type_metadata->contains("P"));
  EXPECT_TRUE(g->node_type_metadata->contains("P"));
}

// The same record either declares the constraint uk on P.k or, with created false, withdraws it.
// Kind 0 is what the warning text below renders as IS UNIQUE.
WalRecord unique_k(bool created) {
  wal::ConstraintChange c;
  c.name = std::string("uk");
  c.kind = 0;
  c.type_name = "P";
  c.properties = {"k"};
  c.created = created;
  return c;
}

WalRecord p_with_k(std::int64_t id, std::int64_t k) {
  return wal::NodeUpsert{"P", Value::int64(id), Value::null(), {{"k", Value::int64(k)}}};
}

// Where a constraint was declared decides what a duplicate does. Declared inside the replayed
// window, it is left out with a warning and the rows stay. Already part of the checkpoint, it
// makes the whole replay fail. Withdrawn in the window, it no longer stands in the way.
TEST(ReplayDriverTest, SchemaDeclarationsReplayAfterTheRowsAndAreChecked) {
  Arc<DirGraph> g = apply_fixture();
  const std::vector<std::string> loaded = describe(*g);

  // An index and a constraint declared in the window, over rows written in the same window.
  std::vector<wal::WalFrame> frames = {
      {1, {p_with_k(1, 10), p_with_k(2, 20)}},
      {2, {wal::IndexChange{"P", {"k"}, IndexChangeKind::Property, true}, unique_k(true)}}};
  ReplayOutcome ok = replay_wal(g, frames, 0);
  ASSERT_TRUE(ok.graph);
  EXPECT_TRUE(ok.graph->has_property_index("P", "k"));
  EXPECT_TRUE(ok.graph->constraint_stores().ddl_unique_constraints.contains(
      cypher::UniqueIndexKey{"P", {"k"}}));
  EXPECT_TRUE(ok.graph->constraint_stores().constraint_names.contains("uk"));
  EXPECT_FALSE(g->has_property_index("P", "k"));

  struct Case {
    const char* name;
    std::vector<wal::WalFrame> frames;
    const char* refusal_start;
  };
  // A declaration the replayed rows break: every row is recovered, the declaration is left out
  // and named in a warning with the nodes that break it.
  {
    ReplayOutcome kept =
        replay_wal(g, {{1, {p_with_k(1, 10), p_with_k(2, 10), p_with_k(3, 30)}}, {2, {unique_k(true)}}},
                   0);
    ASSERT_TRUE(kept.graph);
    EXPECT_TRUE(kept.graph->lookup_by_id("P", Value::int64(1)).has_value());
    EXPECT_TRUE(kept.graph->lookup_by_id("P", Value::int64(2)).has_value());
    EXPECT_TRUE(kept.graph->constraint_stores().ddl_unique_constraints.empty());
    EXPECT_FALSE(kept.graph->constraint_stores().constraint_names.contains("uk"));
    ASSERT_EQ(kept.warnings.size(), 1u);
    // Two of the three rows share k = 10: that is 1 duplicate value but 2 nodes to mend, which is
    // why both counts appear.
    EXPECT_EQ(kept.warnings[0],
              "recovery could not reinstate the logged declaration `CREATE CONSTRAINT uk FOR "
              "(n:P) REQUIRE n.k IS UNIQUE`: cannot declare a UNIQUE constraint on P.k: the "
              "existing data already has 1 duplicate value (for example 'k' = 10). Deduplicate "
              "the node type before declaring the constraint. The 2 node(s) of type 'P' that "
              "break it have the ids 1, 2. The graph opened with every logged write and without "
              "that constraint; mend those nodes and declare it again.");
  }
  const Case refused[] = {
      {"replayed rows that break a constraint of the checkpoint",
       {{1, {unique_k(true)}}, {2, {p_with_k(1, 10)}}, {3, {p_with_k(2, 10)}}},
       nullptr},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Arc<DirGraph> base = g;
    if (c.refusal_start == nullptr) {
      // The constraint is part of the checkpoint: replay the declaration first.
      ReplayOutcome declared = replay_wal(g, {c.frames[0]}, 0);
      ASSERT_TRUE(declared.graph);
      base = declared.graph;
    }
    // Described after base may have been replaced, because the replay under test starts from base
    // and must leave that graph as it was.
    const std::vector<std::string> before = describe(*base);
    try {
      // Starting at 1 skips the declaration in frame 1, which base already holds; frames 2 and 3
      // then put k = 10 on nodes 1 and 2.
      replay_wal(base, c.frames, c.refusal_start == nullptr ? 1 : 0);
      ADD_FAILURE() << "replayed";
    } catch (const ReplayRefused& e) {
      const std::string text = e.what();
      if (c.refusal_start != nullptr) {
        EXPECT_EQ(text.rfind(c.refusal_start, 0), 0u) << text;
      } else {
        EXPECT_EQ(text, "WAL replay introduces a UNIQUE/NODE KEY violation on P(k): [10]");
      }
    }
    EXPECT_EQ(describe(*base), before);
  }

  // Withdrawn in the window before the duplicate was written: the rows replay.
  ReplayOutcome declared = replay_wal(g, {{1, {unique_k(true)}}}, 0);
  ASSERT_TRUE(declared.graph);
  ReplayOutcome dropped = replay_wal(
      declared.graph, {{2, {unique_k(false)}}, {3, {p_with_k(1, 10), p_with_k(2, 10)}}}, 1);
  ASSERT_TRUE(dropped.graph);
  EXPECT_TRUE(dropped.graph->constraint_stores().ddl_unique_constraints.empty());
  EXPECT_FALSE(dropped.graph->constraint_stores().constraint_names.contains("uk"));
  // None of the replays above, including those based on graphs derived from g, may have changed g.
  EXPECT_EQ(describe(*g), loaded);
}

}  // namespace
}  // namespace tovlex::wal_replay
