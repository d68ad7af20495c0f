#include "engine/languages/cypher/executor/write/index_maintenance.h"

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"
#include "engine/graph/dir_graph/journal_undo.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex::cypher {
namespace {

using testing::add_node;

std::vector<journal::IndexEntryAdded> additions(const RollbackJournal& j) {
  std::vector<journal::IndexEntryAdded> out;
  for (const JournalEntry& e : j.entries)
    if (const auto* a = std::get_if<journal::IndexEntryAdded>(&e)) out.push_back(*a);
  return out;
}

TEST(IndexMaintenanceTest, NewNodesJoinEqualityAndRangeIndexesAndAreJournaled) {
  DirGraph g;
  const std::uint32_t first = add_node(g, "T", Value::int64(1), {{"k", Value::string("x")}});
  testing::build_property_index(g, "T", "k");
  testing::build_range_index(g, "T", "k");
  const std::uint32_t second = add_node(g, "T", Value::int64(2), {{"k", Value::string("x")}});
  const std::uint32_t third = add_node(g, "T", Value::int64(3), {{"k", Value::string("y")}});
  begin_statement_journal(g.backend);
  index_new_node(g, "T", second);
  index_new_node(g, "T", third);
  EXPECT_EQ(*g.property_indices.at({"T", "k"}).get(Value::string("x")),
            (std::vector<std::uint32_t>{first, second}));
  EXPECT_EQ(*g.range_indices.at({"T", "k"}).get(Value::string("y")),
            (std::vector<std::uint32_t>{third}));
  std::optional<RollbackJournal> j = take_statement_journal(g.backend);
  ASSERT_TRUE(j.has_value());
  const auto added = additions(*j);
  ASSERT_EQ(added.size(), 4u);
  EXPECT_FALSE(added[0].created);  // "x" was already indexed
  EXPECT_TRUE(added[2].created);   // "y" was new
  EXPECT_TRUE(std::holds_alternative<journal::index_key::Range>(added[3].key));
}

std::vector<std::uint32_t> type_list(const DirGraph& g, const std::string& type) {
  std::optional<NodeList> list = g.nodes_of_type(type);
  return list ? list->to_vec() : std::vector<std::uint32_t>{};
}

TEST(IndexMaintenanceTest, CreatedNodesOfOneTypeJournalAsARunAndRollBack) {
  using namespace journal;
  struct Case {
    const char* name;
    std::vector<std::string> created;  // types of the nodes the statement creates, in order
    std::vector<std::uint8_t> tags;    // the journal afterwards
  };
  const Case cases[] = {
      {"a type the index holds: one run", {"T", "T", "T"}, {NodesAdded::kTag, TypeIndexAppended::kTag}},
      {"a new type keeps its first node's entries",
       {"New", "New", "New"},
       {NodeAdded::kTag, IndexEntryAdded::kTag, NodesAdded::kTag, TypeIndexAppended::kTag}},
      {"alternating types are left as they are",
       {"T", "U", "T"},
       {NodeAdded::kTag, IndexEntryAdded::kTag, NodeAdded::kTag, IndexEntryAdded::kTag,
        NodeAdded::kTag, IndexEntryAdded::kTag}},
      {"a run ends where another type begins",
       {"T", "T", "U", "U"},
       {NodesAdded::kTag, TypeIndexAppended::kTag, NodesAdded::kTag, TypeIndexAppended::kTag}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph g;
    for (const char* type : {"T", "U"}) {
      const std::uint32_t n = g.backend.add_node(
          NodeData::inline_node(Value::int64(0), Value::null(), g.interner.intern(type)));
      add_node_to_type_index(g, type, n);
    }
    const auto before_t = type_list(g, "T");
    const auto before_u = type_list(g, "U");

    GraphStatementUndo undo = begin_graph_statement(g);
    std::vector<std::uint32_t> created;
    for (const std::string& type : c.created) {
      const std::uint32_t n = g.backend.add_node(NodeData::inline_node(
          Value::int64(static_cast<std::int64_t>(created.size()) + 1), Value::null(),
          g.interner.intern(type)));
      add_node_to_type_index(g, type, n);
      fold_added_node_entries(*statement_journal_mut(g.backend));
      created.push_back(n);
    }
    std::vector<std::uint8_t> tags;
    for (const JournalEntry& e : statement_journal(g.backend)->entries) tags.push_back(journal_tag(e));
    EXPECT_EQ(tags, c.tags);
    for (const std::string& type : {std::string("T"), std::string("U"), std::string("New")}) {
      std::vector<std::uint32_t> listed = type_list(g, type);
      for (std::size_t i = 0; i < created.size(); ++i)
        if (c.created[i] == type)
          EXPECT_NE(std::find(listed.begin(), listed.end(), created[i]), listed.end()) << type;
    }

    rollback_graph_statement(g, std::move(undo));
    EXPECT_EQ(type_list(g, "T"), before_t);
    EXPECT_EQ(type_list(g, "U"), before_u);
    EXPECT_FALSE(g.type_indices.holds("New")) << "a type the statement brought in leaves again";
    for (std::uint32_t n : created) EXPECT_EQ(g.backend.node_record(n), nullptr) << n;
  }
}

TEST(IndexMaintenanceTest, UncoveredTypesTouchNothing) {
  DirGraph g;
  testing::build_property_index(g, "Other", "k");
  const std::uint32_t n = add_node(g, "T", Value::int64(1), {{"k", Value::string("x")}});
  begin_statement_journal(g.backend);
  EXPECT_FALSE(type_has_indexes(g, "T"));
  index_new_node(g, "T", n);
  EXPECT_TRUE(take_statement_journal(g.backend)->entries.empty());
  EXPECT_EQ(g.property_indices.at({"Other", "k"}).len(), 0u);
}

TEST(IndexMaintenanceTest, CompositesFollowAChangedProperty) {
  DirGraph g;
  const InternedKey b = g.interner.intern("b");
  const std::uint32_t n =
      add_node(g, "T", Value::int64(1), {{"a", Value::int64(1)}, {"b", Value::int64(2)}});
  testing::build_composite_index(g, "T", {"a", "b"});
  const auto& layer = g.composite_indices.at({"T", {"a", "b"}});
  ASSERT_NE(layer.get({Value::int64(1), Value::int64(2)}), nullptr);

  g.backend.set_node_property(n, b, Value::int64(5));
  reindex_node_composites(g, "T", n, "b");
  EXPECT_EQ(layer.get({Value::int64(1), Value::int64(2)}), nullptr);
  EXPECT_EQ(*layer.get({Value::int64(1), Value::int64(5)}), std::vector<std::uint32_t>{n});

  // Once every value of the tuple is Null the node leaves the composite altogether.
  const InternedKey a = g.interner.intern("a");
  g.backend.set_node_property(n, a, Value::null());
  g.backend.set_node_property(n, b, Value::null());
  reindex_node_composites(g, "T", n, "a");
  EXPECT_EQ(layer.len(), 0u);
}

TEST(IndexMaintenanceTest, UnindexingTheLastNodeOfAValueRemovesTheValue) {
  DirGraph g;
  const std::uint32_t n = add_node(g, "T", Value::int64(1), {{"k", Value::string("x")}});
  testing::build_property_index(g, "T", "k");
  testing::build_range_index(g, "T", "k");
  unindex_node_property(g, "T", n, "k", Value::string("x"));
  EXPECT_EQ(g.property_indices.at({"T", "k"}).get(Value::string("x")), nullptr);
  EXPECT_EQ(g.range_indices.at({"T", "k"}).len(), 0u);
}

TEST(IndexMaintenanceTest, AnIndexOnTheIdAliasHoldsTheId) {
  DirGraph g;
  g.id_field_aliases_mut()["T"] = "pid";
  g.property_indices[{"T", "pid"}] = IndexLayer<Value>{};
  const std::uint32_t n = add_node(g, "T", Value::int64(7));
  index_new_node(g, "T", n);
  EXPECT_EQ(*g.property_indices.at({"T", "pid"}).get(Value::int64(7)), std::vector<std::uint32_t>{n});
  EXPECT_EQ(index_names_for_property(g, "T", "id"), (std::vector<std::string>{"pid", "id"}));
  EXPECT_EQ(index_names_for_property(g, "T", "k"), std::vector<std::string>{"k"});
  EXPECT_EQ(node_field_value(g, "T", "pid", n), Value::int64(7));
}

TEST(IndexMaintenanceTest, TypeIndexAdditionsSayWhetherTheBucketIsNew) {
  DirGraph g;
  EXPECT_TRUE(add_node_to_type_index(g, "T", 0));
  EXPECT_FALSE(add_node_to_type_index(g, "T", 1));
  EXPECT_EQ(g.nodes_of_type("T")->to_vec(), (std::vector<std::uint32_t>{0, 1}));
}

}  // namespace
}  // namespace tovlex::cypher
