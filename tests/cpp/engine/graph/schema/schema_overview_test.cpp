/*
 * Tests the index listing and the schema overview against one shared graph fixture. The listing
 * gathers indexes of several kinds into sorted rows with freshness counts; the overview combines
 * node types, connection types and the listing's one-line summaries. Connection types come from
 * declared metadata when there is any and from the edges otherwise, so several tests change the
 * metadata or a store after the fixture is built and run the builder again. Names and properties
 * kept for internal use are left out, and near-miss names check that the filter matches whole
 * names.
 */
#include "engine/graph/schema/schema_overview.h"

#include <gtest/gtest.h>

#include "../dir_graph/dir_graph_fixture.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/index_listing.h"

namespace tovlex {
namespace {

using testing::add_node;
using Names = std::vector<std::string>;

std::uint32_t add_edge(DirGraph& g, std::uint32_t s, std::uint32_t t, const std::string& type,
                       std::vector<std::pair<std::string, Value>> props = {}) {
  std::vector<KeyValue> list;
  // Property names are interned in the graph's own interner, because edges store keys and not
  // strings.
  for (auto& [name, value] : props) list.emplace_back(g.interner.intern(name), std::move(value));
  const std::uint32_t e = g.backend.add_edge(s, t, EdgeData(g.interner.intern(type), std::move(list)));
  // The edge goes straight into the backend, which leaves cached facts about edge types behind;
  // without this call a later read could still see them.
  g.invalidate_edge_type_caches();
  return e;
}

Arc<EmbeddingStore> indexed_store(std::uint64_t slots, bool with_index = true) {
  auto s = make_arc<EmbeddingStore>(2, std::nullopt);
  // Entities are numbered from 0, so two slots belong to entities 0 and 1. make_mut gives write
  // access to the store behind the shared pointer.
  for (std::uint64_t e = 0; e < slots; ++e) s.make_mut().upsert(e, std::vector<float>{1.0f, 0.0f});
  if (with_index) s.make_mut().install_index(HnswIndex{});
  return s;
}

// Two node types (and a skill node), two connection types with properties, and one index of
// each kind the graph object holds.
struct OverviewFixture {
  DirGraph g;
  std::uint32_t ann, bob, acme;
  OverviewFixture() {
    ann = add_node(g, "Person", Value::string("ann"), {{"name", Value::string("Ann")}});
    bob = add_node(g, "Person", Value::string("bob"), {{"name", Value::string("Bob")}});
    acme = add_node(g, "Company", Value::string("acme"));
    // The two names differ by one letter: the first is hidden from the overview and the second
    // must be listed, so a prefix match would be wrong.
    add_node(g, "TovlexSkill", Value::string("skill"));
    add_node(g, "TovlexSkills", Value::string("not internal"));
    g.node_type_metadata_mut()["Person"] = {{"name", "String"}};
    // git_sha and updated_at are hidden from the overview, while git_sha_2 on the next edge must
    // still appear.
    add_edge(g, ann, bob, "KNOWS", {{"since", Value::int64(2020)}, {"git_sha", Value::string("x")}});
    add_edge(g, bob, ann, "KNOWS", {{"updated_at", Value::string("t")}, {"git_sha_2", Value::int64(1)}});
    add_edge(g, ann, acme, "WORKS_AT", {{"role", Value::string("cto")}});
    testing::build_property_index(g, "Person", "name");
    testing::build_composite_index(g, "Person", {"first", "last"});
    testing::build_range_index(g, "Person", "age");
    install_node_store(g, "Person", "summary_emb", indexed_store(1));
    install_node_store(g, "Company", "logo_emb", indexed_store(1, false));
    install_relationship_store(g, "KNOWS", "note_emb", indexed_store(2));
  }
};

TEST(IndexListingTest, RowsOfEveryFamilySortedByNameThenKind) {
  OverviewFixture f;
  const std::vector<IndexListingRow> rows = index_listing_rows(f.g);
  ASSERT_EQ(rows.size(), 5u);  // the store without a built index lists nothing
  Names names;
  for (const auto& r : rows) names.push_back(r.name);
  // The order is by byte value: "(" comes before letters, and the capital P of Person before the
  // small r of relationship. The "_emb" ending of the store names is dropped.
  EXPECT_EQ(names, (Names{"Person.(first,last)", "Person.age", "Person.name", "Person.summary",
                          "relationship:KNOWS.note"}));
  EXPECT_EQ(rows[0].properties, (Names{"first", "last"}));
  EXPECT_EQ(rows[0].kind, IndexListingKind::Composite);
  EXPECT_EQ(rows[1].type_text(), "RANGE");
  EXPECT_EQ(rows[2].type_text(), "PROPERTY");
  EXPECT_FALSE(rows[2].delta.has_value());
  EXPECT_FALSE(rows[2].stale.has_value());

  // Person has two nodes and one vector: one unembedded, nothing pending.
  const IndexListingRow& vec = rows[3];
  EXPECT_EQ(vec.type_text(), "VECTOR");
  EXPECT_EQ(vec.labels_or_types, Names{"Person"});
  EXPECT_EQ(vec.properties, Names{"summary"});
  EXPECT_EQ(vec.delta, 0u);
  EXPECT_EQ(vec.stale, false);
  // 2 Person nodes - 1 stored vector = 1.
  EXPECT_EQ(vec.unembedded, 1u);
  const IndexListingRow& rel = rows[4];
  EXPECT_TRUE(rel.relationship);
  EXPECT_EQ(rel.entity_type_text(), "RELATIONSHIP");
  EXPECT_EQ(rel.unembedded, 0u);  // two KNOWS edges, two vectors
  for (const auto& r : rows) EXPECT_EQ(r.state_text(), "ONLINE");
}

TEST(IndexListingTest, VectorRowsCountVectorsAddedSinceTheBuild) {
  OverviewFixture f;
  Arc<EmbeddingStore> store = indexed_store(1);
  // Added after the index was installed, so it lands in slot 1, above the bound of 1, and gives a
  // delta of 1.
  store.make_mut().upsert(7, std::vector<float>{0.0f, 1.0f});
  install_node_store(f.g, "Person", "summary_emb", store);
  for (const IndexListingRow& r : index_listing_rows(f.g)) {
    if (r.kind != IndexListingKind::Vector || r.relationship) continue;
    EXPECT_EQ(r.delta, 1u);
    EXPECT_EQ(r.stale, true);
    // 2 nodes - 2 vectors = 0, although entity 7 is no Person node: the figure compares counts and
    // doesn't look at which entities have vectors.
    EXPECT_EQ(r.unembedded, 0u);
  }
}

TEST(IndexListingTest, DeferredBuildListsTheDeclarations) {
  DirGraph g;
  add_node(g, "Person", Value::string("a"));
  testing::build_property_index(g, "Person", "ignored_while_deferred");
  g.declared_indexes.property_index_keys = {{"Person", "name"}};
  g.declared_indexes.composite_index_keys = {{"Person", {"first", "last"}}};
  g.declared_indexes.range_index_keys = {{"Person", "age"}};
  // While this is set, the listing shows the declared keys and leaves out the property index built
  // above, hence three rows and not four.
  g.declared_indexes.index_build_pending = true;
  const std::vector<IndexListingRow> rows = index_listing_rows(g);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_EQ(r.state_text(), "DEFERRED");
  EXPECT_EQ(index_listing_summary(rows[2]), "Person.name [deferred]");
  // The summary joins the properties with a comma and a space, whereas the row's name uses a bare
  // comma.
  EXPECT_EQ(index_listing_summary(rows[0]), "Person.(first, last) [deferred]");
}

TEST(IndexListingTest, TextRowsCountChangedRowsAndEntitiesAddedSinceTheBuild) {
  struct Case {
    std::uint64_t changed, built, now;
    std::uint64_t delta;
  };
  // The delta is the changed rows plus the growth since the build: {2, 5, 6} gives 2 + (6 - 5) =
  // 3. When entities have gone, as in {1, 9, 4}, the growth counts as 0 instead of wrapping
  // around, which leaves 1.
  for (const Case& c : {Case{0, 5, 5, 0}, Case{0, 5, 6, 1}, Case{2, 5, 6, 3}, Case{1, 9, 4, 1}}) {
    const IndexListingRow r =
        text_index_listing_row({"Doc", "body", c.changed, c.built}, false, c.now);
    EXPECT_EQ(r.delta, c.delta);
    EXPECT_EQ(r.stale, c.delta != 0);
    EXPECT_FALSE(r.unembedded.has_value());
    EXPECT_EQ(r.type_text(), "FULLTEXT");
    EXPECT_EQ(r.name, "Doc.body");
  }
  const IndexListingRow rel = text_index_listing_row({"KNOWS", "note", 0, 0}, true, 0);
  EXPECT_EQ(rel.name, "relationship:KNOWS.note");
  EXPECT_EQ(index_listing_summary(rel), "relationship:KNOWS.note [text]");
}

TEST(SchemaOverviewTest, OverviewOfTheFixtureFieldByField) {
  OverviewFixture f;
  const SchemaOverview o = schema_overview(f.g);
  ASSERT_EQ(o.node_types.size(), 3u);
  EXPECT_EQ(o.node_types[0], (NodeTypeOverview{"Company", {}, 1}));
  EXPECT_EQ(o.node_types[1], (NodeTypeOverview{"Person", {{"name", "String"}}, 2}));
  EXPECT_EQ(o.node_types[2], (NodeTypeOverview{"TovlexSkills", {}, 1}));
  ASSERT_EQ(o.connection_types.size(), 2u);
  // The property list is the sorted union over both KNOWS edges, less the hidden names; neither
  // edge carries both of the listed properties.
  EXPECT_EQ(o.connection_types[0],
            (ConnectionTypeOverview{"KNOWS", {"Person"}, {"Person"}, {"git_sha_2", "since"}, 2}));
  EXPECT_EQ(o.connection_types[1],
            (ConnectionTypeOverview{"WORKS_AT", {"Person"}, {"Company"}, {"role"}, 1}));
  EXPECT_EQ(o.indexes, (Names{"Person.(first, last)", "Person.age [range]", "Person.name",
                              "Person.summary [vector]", "relationship:KNOWS.note [vector]"}));
  EXPECT_EQ(o.node_count, 4u);  // the skill node is not counted
  EXPECT_EQ(o.edge_count, 3u);
}

TEST(SchemaOverviewTest, EmptyGraph) {
  DirGraph g;
  EXPECT_EQ(schema_overview(g), SchemaOverview{});
  EXPECT_TRUE(relationship_type_names(g).empty());
}

TEST(SchemaOverviewTest, DeclaredPathListsOnlyDeclaredTypes) {
  OverviewFixture f;
  // One declared entry is enough to switch the builder from scanning edges to the metadata, so
  // WORKS_AT vanishes from the result although it has an edge.
  auto& meta = f.g.connection_type_meta_mut();
  meta["KNOWS"] = {{"Person"}, {"Person"}, {{"since", "Int64"}, {"modified_by", "String"}}};
  meta["OWNS"] = {{"Company"}, {"Company"}, {}};
  const std::vector<ConnectionTypeOverview> types = schema_overview_build(f.g);
  ASSERT_EQ(types.size(), 2u);
  // Properties now come from the declaration: git_sha_2 is on an edge but undeclared, and
  // modified_by is declared but hidden. The count of 2 still comes from the edges.
  EXPECT_EQ(types[0], (ConnectionTypeOverview{"KNOWS", {"Person"}, {"Person"}, {"since"}, 2}));
  EXPECT_EQ(types[1], (ConnectionTypeOverview{"OWNS", {"Company"}, {"Company"}, {}, 0}));
  // The names list both the undeclared type with edges and the declared type without.
  EXPECT_EQ(relationship_type_names(f.g), (Names{"KNOWS", "OWNS", "WORKS_AT"}));
}

TEST(SchemaOverviewTest, EmptyEndpointsAreRepairedFromTriplesElseFromEdges) {
  OverviewFixture f;
  auto& meta = f.g.connection_type_meta_mut();
  // Only an entry with both endpoint lists empty is repaired. No triples are set yet, so Person
  // and Company are read from the one WORKS_AT edge.
  meta["WORKS_AT"] = {{}, {}, {}};
  meta["KNOWS"] = {{"Person"}, {}, {}};  // one list given: never touched
  std::vector<ConnectionTypeOverview> types = schema_overview_build(f.g);
  EXPECT_EQ(types[1], (ConnectionTypeOverview{"WORKS_AT", {"Person"}, {"Company"}, {}, 1}));
  EXPECT_TRUE(types[0].target_types.empty());

  // The triples name types that no node in the graph has, so getting Robot and Lab back proves
  // that they are used before the edges.
  f.g.set_type_connectivity(std::vector<TypeConnectivity>{{"Robot", "WORKS_AT", "Lab", 1}});
  types = schema_overview_build(f.g);
  EXPECT_EQ(types[1], (ConnectionTypeOverview{"WORKS_AT", {"Robot"}, {"Lab"}, {}, 1}));
}

}  // namespace
}  // namespace tovlex
