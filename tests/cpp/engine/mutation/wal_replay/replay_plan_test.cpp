/*
 * Feeds short record sequences to a ReplayPlan and checks what they fold into, without a graph.
 * The builders at the top reuse the same few identities on purpose, so that several records land
 * on one entry and their order decides the outcome. Node cases look at generations and flags, edge
 * cases at whether the endpoints seen by the edge are still the current ones, and declaration
 * cases at which record survives per key and in which position.
 */
#include "engine/mutation/wal_replay/replay_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex::wal_replay {
namespace {

WalRecord upsert(std::int64_t id) {
  return wal::NodeUpsert{"P", Value::int64(id), Value::string("t"), {}};
}
WalRecord remove(std::int64_t id) { return wal::NodeDelete{"P", Value::int64(id)}; }
// Each such record counts as a new incarnation of the node: two in a row give generation 2,
// whereas a plain upsert leaves the generation alone.
WalRecord recreate(std::int64_t id) {
  return wal::NodeState{"P", Value::int64(id), Value::null(), {}, {"L"}, true};
}
// The edge and group builders share this identity, so their records fold into one entry. Its
// source is P 1 and its target P 2, which makes remove(1) replace the source and remove(2) take
// away the target.
WalRelationshipIdentity rel_ab() {
  return {"K", "P", Value::int64(1), "P", Value::int64(2)};
}
WalRecord edge(std::int64_t w) {
  return wal::EdgeUpsert{rel_ab(), {{"w", Value::int64(w)}}};
}
WalRecord edge_delete() { return wal::EdgeDelete{rel_ab()}; }
WalRecord group() { return wal::EdgeGroup{rel_ab(), {{}, {}}}; }

// A delete raises the generation and sets replaced, and a later upsert does not undo that. In
// "delete then upsert" the delete gives generation 1, then the upsert brings back an image and
// clears deleted, while replaced stays true.
TEST(ReplayPlanTest, NodeFoldsKeepGenerationsAndStickyFlags) {
  struct Case {
    const char* name;
    std::vector<WalRecord> records;
    bool image;
    bool deleted;
    bool replaced;
    std::uint64_t generation;
  };
  const Case cases[] = {
      {"upsert then delete", {upsert(1), remove(1)}, false, true, true, 1},
      {"delete then upsert", {remove(1), upsert(1)}, true, false, true, 1},
      {"recreated twice", {recreate(1), recreate(1)}, true, false, true, 2},
      {"labels then delete", {wal::NodeLabels{"P", Value::int64(1), {"A"}}, remove(1)}, false,
       true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayPlan plan;
    for (const WalRecord& r : c.records) plan.observe(r);
    ASSERT_EQ(plan.nodes.size(), 1u);
    const NodeEntry& n = plan.nodes[0];
    EXPECT_EQ(n.image.has_value(), c.image);
    EXPECT_EQ(n.deleted, c.deleted);
    EXPECT_EQ(n.replaced, c.replaced);
    EXPECT_EQ(n.generation, c.generation);
    // A delete also discards labels folded earlier, as the last case shows.
    if (c.deleted) EXPECT_FALSE(n.labels.has_value());
  }
}

// An edge entry keeps the generations its endpoints had when it was observed. With edge,
// remove(1), upsert(1) it holds source generation 0 while P 1 has moved on to 1, so it is no
// longer current. With the edge last it holds 1 and matches.
TEST(ReplayPlanTest, EdgesRememberTheIncarnationOfTheirEndpoints) {
  struct Case {
    const char* name;
    std::vector<WalRecord> records;
    bool current;
    bool removal_seen;
    bool properties;
  };
  const Case cases[] = {
      {"edge alone", {edge(1)}, true, false, true},
      {"edge before its source was replaced", {edge(1), remove(1), upsert(1)}, false, false, true},
      {"edge after the source was replaced", {remove(1), upsert(1), edge(1)}, true, false, true},
      {"delete then upsert", {edge_delete(), edge(2)}, true, true, true},
      {"group then upsert", {group(), edge(2)}, true, true, true},
      {"endpoint deleted last", {edge(1), remove(2)}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayPlan plan;
    for (const WalRecord& r : c.records) plan.observe(r);
    ASSERT_EQ(plan.edges.size(), 1u);
    const EdgeEntry& e = plan.edges[0];
    EXPECT_EQ(plan.edge_endpoints_current(e, e.source_generation, e.target_generation),
              c.current);
    // Both a delete and a group record set this flag, and the upsert that follows leaves it set.
    EXPECT_EQ(e.removal_seen, c.removal_seen);
    EXPECT_EQ(e.properties.has_value(), c.properties);
    // In "group then upsert" the later upsert drops the group's list of parallel edges; the other
    // cases never had one.
    EXPECT_FALSE(e.parallel_edges.has_value());
  }
}

// Entries are keyed by node type and id value. The two int64 5 records under P fold together,
// while float 5.0 and type Q each get their own entry, so four records leave three.
TEST(ReplayPlanTest, IdentitiesFoldByValueEquality) {
  ReplayPlan plan;
  plan.observe(upsert(5));
  plan.observe(wal::NodeUpsert{"P", Value::int64(5), Value::string("again"), {}});
  plan.observe(wal::NodeUpsert{"P", Value::float64(5.0), Value::null(), {}});
  plan.observe(wal::NodeUpsert{"Q", Value::int64(5), Value::null(), {}});
  ASSERT_EQ(plan.nodes.size(), 3u);
  EXPECT_EQ(plan.nodes[0].image->title, Value::string("again"));
}

// The property list is passed on unsorted and with its repeats, which the composite index case
// below relies on.
WalRecord index_change(std::vector<std::string> props, IndexChangeKind kind, bool created) {
  return wal::IndexChange{"P", std::move(props), kind, created};
}
WalRecord unique_on(std::vector<std::string> props, std::uint8_t entity, bool created) {
  wal::ConstraintChange c;
  c.entity = entity;
  c.kind = 0;
  c.type_name = "P";
  c.properties = std::move(props);
  c.created = created;
  return c;
}
// Both the store and the dimension are fixed, so successive calls always address the same store
// and differ only in mode and ids.
WalRecord vectors(EmbeddingStoreChangeKind change, std::vector<std::int64_t> ids) {
  wal::EmbeddingStoreChange c;
  c.node_type = "P";
  c.text_column = "text";
  c.dimension = 2;
  c.change = change;
  for (std::int64_t id : ids)
    c.entries.push_back(EmbeddingEntry{Value::int64(id), {float(id), 0.f}, std::nullopt});
  return c;
}

// A later record overwrites the slot of the first one with its key. In the first case the drop
// lands in slot 0, ahead of the schema version logged before it. The composite key ignores order
// and repeats, so {b, a} and {a, b, a} match, but the kept record retains its own list. The last
// record wins even with a smaller value: version 0 replaces version 1.
TEST(ReplayPlanTest, DeclarationsKeepTheLastRecordPerKeyAtItsFirstPosition) {
  struct Case {
    const char* name;
    std::vector<WalRecord> records;
    std::vector<WalRecord> keyed;
  };
  const Case cases[] = {
      {"create then drop over the same property set",
       {index_change({"b", "a"}, IndexChangeKind::Composite, true),
        wal::SchemaVersion{3},
        index_change({"a", "b", "a"}, IndexChangeKind::Composite, false)},
       {index_change({"a", "b", "a"}, IndexChangeKind::Composite, false), wal::SchemaVersion{3}}},
      {"create, drop, create",
       {index_change({"a"}, IndexChangeKind::Property, true),
        index_change({"a"}, IndexChangeKind::Property, false),
        index_change({"a"}, IndexChangeKind::Property, true)},
       {index_change({"a"}, IndexChangeKind::Property, true)}},
      {"equality and range indexes are different keys",
       {index_change({"a"}, IndexChangeKind::Property, true),
        index_change({"a"}, IndexChangeKind::Range, true)},
       {index_change({"a"}, IndexChangeKind::Property, true),
        index_change({"a"}, IndexChangeKind::Range, true)}},
      {"node and relationship constraints are different keys",
       {unique_on({"a"}, 0, true), unique_on({"a"}, 1, true)},
       {unique_on({"a"}, 0, true), unique_on({"a"}, 1, true)}},
      {"two ontologies and two versions: the second of each",
       {wal::Ontology{"{}"}, wal::SchemaVersion{1}, wal::Ontology{"[]"}, wal::SchemaVersion{0}},
       {wal::Ontology{"[]"}, wal::SchemaVersion{0}}},
      {"parent set then cleared",
       {wal::ParentType{"P", std::string("Q")}, wal::ParentType{"P", std::nullopt}},
       {wal::ParentType{"P", std::nullopt}}},
      {"a text index keyed by entity, type and property",
       {wal::TextIndexDeclaration{"T", "p", false, true, 5},
        wal::TextIndexDeclaration{"T", "p", true, true, 5},
        wal::TextIndexDeclaration{"T", "q", false, true, 5},
        wal::TextIndexDeclaration{"T", "p", false, false, 0}},
       {wal::TextIndexDeclaration{"T", "p", false, false, 0},
        wal::TextIndexDeclaration{"T", "p", true, true, 5},
        wal::TextIndexDeclaration{"T", "q", false, true, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayPlan plan;
    for (const WalRecord& r : c.records) plan.observe(r);
    EXPECT_EQ(plan.declarations.keyed, c.keyed);
    // A plan holding nothing but declarations must not count as empty, even though it has no node
    // entries.
    EXPECT_FALSE(plan.empty());
    EXPECT_TRUE(plan.nodes.empty());
  }
}

TEST(ReplayPlanTest, AliasesMergeAndNodeDataLeavesWithItsNode) {
  ReplayPlan plan;
  plan.observe(wal::TypeFieldAliases{"P", std::string("pid"), std::nullopt});
  // A missing alias means "unchanged" here, so the id alias from the first record survives. For a
  // parent type, by contrast, a missing value is kept as the clearing of the parent.
  plan.observe(wal::TypeFieldAliases{"P", std::nullopt, std::string("name")});
  ASSERT_EQ(plan.declarations.field_aliases.size(), 1u);
  EXPECT_EQ(plan.declarations.field_aliases[0].id_alias, "pid");
  EXPECT_EQ(plan.declarations.field_aliases[0].title_alias, "name");

  TimeSeries series;
  series.channels["rain"] = {1.0};
  plan.observe(wal::NodeTimeseries{"P", Value::int64(1), series});
  plan.observe(wal::NodeTimeseries{"P", Value::int64(2), series});
  plan.observe(vectors(EmbeddingStoreChangeKind::Added, {1, 2, 3}));
  plan.observe(remove(1));
  // The entries go from 1, 2, 3 to 2, 3 when P 1 is removed, and this record appends 1 again. The
  // result is 2, 3, 1, which is why the id at index 2 is 1.
  plan.observe(vectors(EmbeddingStoreChangeKind::Added, {1}));
  ASSERT_EQ(plan.declarations.node_timeseries.size(), 1u);
  EXPECT_EQ(plan.declarations.node_timeseries[0].key.id, Value::int64(2));
  const NodeStoreDelta& d = plan.declarations.node_embeddings.at(0);
  ASSERT_EQ(d.entries.size(), 3u);
  EXPECT_EQ(d.entries[0].id, Value::int64(2));
  EXPECT_EQ(d.entries[2].id, Value::int64(1));
  // Upserts keep the checkpointed vectors; a re-created store does not.
  EXPECT_TRUE(d.present);
  EXPECT_FALSE(d.reset);
}

// Removing or replacing a store sets reset and discards the entries folded so far; a later Added
// record brings the store back but keeps reset. "Upsert twice" brings ids 1, 1 and 2, and the
// repeated id folds, leaving two entries.
TEST(ReplayPlanTest, StoreModesDecideWhatTheCheckpointKeeps) {
  struct Case {
    const char* name;
    std::vector<WalRecord> records;
    bool present;
    bool reset;
    std::size_t entries;
  };
  const Case cases[] = {
      {"remove then upsert two", {vectors(EmbeddingStoreChangeKind::Removed, {}),
                                  vectors(EmbeddingStoreChangeKind::Added, {1, 2})}, true, true, 2},
      {"upsert then replace", {vectors(EmbeddingStoreChangeKind::Added, {1, 2}),
                               vectors(EmbeddingStoreChangeKind::Set, {3})}, true, true, 1},
      {"upsert then remove", {vectors(EmbeddingStoreChangeKind::Added, {1}),
                              vectors(EmbeddingStoreChangeKind::Removed, {})}, false, true, 0},
      {"upsert twice", {vectors(EmbeddingStoreChangeKind::Added, {1}),
                        vectors(EmbeddingStoreChangeKind::Added, {1, 2})}, true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayPlan plan;
    for (const WalRecord& r : c.records) plan.observe(r);
    const NodeStoreDelta& d = plan.declarations.node_embeddings.at(0);
    EXPECT_EQ(d.present, c.present);
    EXPECT_EQ(d.reset, c.reset);
    EXPECT_EQ(d.entries.size(), c.entries);
  }
}

}  // namespace
}  // namespace tovlex::wal_replay
