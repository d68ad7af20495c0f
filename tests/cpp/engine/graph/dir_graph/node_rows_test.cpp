#include "engine/graph/dir_graph/node_rows.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "dir_graph_fixture.h"
#include "engine/util/temp_dir.h"
#include "node_write_fixture.h"

namespace tovlex {
namespace {

using testing::WrittenGraph;

InternedKey key(const char* name) { return InternedKey::from_name(name); }

// Everything a reader sees of a node: id, title and its properties by name, sorted.
struct NodeContent {
  Value id;
  Value title;
  std::map<std::string, Value> props;
  friend bool operator==(const NodeContent&, const NodeContent&) = default;
};

NodeContent content_of(const DirGraph& g, std::uint32_t n) {
  auto view = g.backend.node_view(n);
  EXPECT_TRUE(view.has_value()) << n;
  NodeContent c{view->id(), view->title(), {}};
  for (const auto& p : view->named_properties(g.interner)) c.props[p.name] = p.value;
  return c;
}

TEST(NodeRows, RegisterTypeKeysCopiesOnlyForNewKeys) {
  TypeKeyRegistry a;
  const InternedKey k1 = key("k1"), k2 = key("k2"), k3 = key("k3");
  a.register_type_keys("T", std::vector<InternedKey>{k1, k2});

  TypeKeyRegistry b = a;
  Arc<ColumnKeyMap> set_before = b.find("T");
  b.register_type_keys("T", std::vector<InternedKey>{k2, k1});
  EXPECT_TRUE(b.shares_map_with(a)) << "known keys copy nothing";
  EXPECT_TRUE(Arc<ColumnKeyMap>::ptr_eq(set_before, b.find("T")));

  b.register_type_keys("T", std::vector<InternedKey>{k1, k3});
  EXPECT_FALSE(b.shares_map_with(a));
  EXPECT_EQ(b.find("T")->keys(), (std::vector<InternedKey>{k1, k2, k3}));
  EXPECT_EQ(a.find("T")->keys(), (std::vector<InternedKey>{k1, k2})) << "the copy's source is untouched";

  b.register_type_keys("U", std::vector<InternedKey>{});
  ASSERT_TRUE(b.find("U"));
  EXPECT_TRUE(b.find("U")->empty());
}

TEST(NodeRows, EnsureStoreFollowsMetadataKindsAndIsCreatedOnce) {
  DirGraph g;
  std::vector<InternedKey> keys;
  for (const char* name : {"n", "s", "loose"}) keys.push_back(g.interner.intern(name));
  g.register_type_keys("T", keys);
  g.node_type_metadata_mut()["T"] = TextMap{{"n", "Int64"}, {"s", "String"}};

  ColumnStore& first = g.ensure_column_store_for_push("T");
  EXPECT_EQ(first.row_count, 0u);
  ASSERT_EQ(first.columns.size(), 3u);
  EXPECT_EQ(first.columns[0]->kind(), TypedColumnKind::Int64);
  EXPECT_EQ(first.columns[1]->kind(), TypedColumnKind::String);
  EXPECT_EQ(first.columns[2]->kind(), TypedColumnKind::Mixed);

  ColumnStore& again = g.ensure_column_store_for_push("T");
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(g.backend.column_stores().size(), 1u);
}

TEST(NodeRows, EnsureStoreBringsSpilledColumnsBackToTheHeap) {
  WrittenGraph w;
  for (std::int64_t i = 0; i < 3; ++i)
    w.create("T", Value::int64(i), {{"n", Value::int64(i * 10)}, {"s", Value::string("v")}},
             Value::string("t"));
  std::vector<NodeContent> before;
  for (std::uint32_t n = 0; n < 3; ++n) before.push_back(content_of(w.g, n));

  TempDir dir("tovlex_node_rows_test_");
  w.g.backend.column_store_for_type_mut(key("T"))->make_mut().spill_to_dir(dir.path());
  ASSERT_TRUE(w.store("T")->columns[0]->is_mapped());

  ColumnStore& store = w.g.ensure_column_store_for_push("T");
  for (const auto& c : store.columns) EXPECT_FALSE(c->is_mapped());
  EXPECT_FALSE(store.id_column->is_mapped());
  for (std::uint32_t n = 0; n < 3; ++n) EXPECT_EQ(content_of(w.g, n), before[n]);
}

// A graph of columnar and inline nodes where a third of the nodes were deleted.
struct FragmentedGraph {
  WrittenGraph w;
  std::vector<std::uint32_t> live;

  FragmentedGraph() {
    for (std::int64_t i = 0; i < 9; ++i) {
      NodeWriteProperties props{{"v", Value::int64(i)}};
      if (i % 3 == 1) props["v"] = Value::string("not a number");  // only on deleted nodes
      if (i % 2 == 0) props["even"] = Value::boolean(true);
      w.create(i < 6 ? "A" : "B", Value::int64(i), std::move(props),
               Value::string("n" + std::to_string(i)));
    }
    // Inline nodes next to the columnar ones.
    testing::add_node(w.g, "A", Value::int64(100), {{"v", Value::int64(100)}, {"zeta", Value::float64(1.5)}},
                      Value::string("inline"));
    for (std::uint32_t n = 0; n < 10; ++n) {
      if (n < 9 && n % 3 == 1) {
        w.g.backend.remove_node(n);
        continue;
      }
      live.push_back(n);
    }
    // The type index lists deleted nodes until the caller's upkeep drops them.
  }
};

TEST(NodeRows, RebuildPacksLiveRowsAndMatchesAFreshBuild) {
  FragmentedGraph f;
  DirGraph& g = f.w.g;
  ASSERT_EQ(f.w.store("A")->columns[0]->kind(), TypedColumnKind::Mixed);
  std::map<std::uint32_t, NodeContent> before;
  for (std::uint32_t n : f.live) before[n] = content_of(g, n);

  g.rebuild_column_stores();

  // Every live node reads as before, from dense rows in node order.
  for (std::uint32_t n : f.live) EXPECT_EQ(content_of(g, n), before[n]) << n;
  const ColumnStore* a = f.w.store("A");
  const ColumnStore* b = f.w.store("B");
  EXPECT_EQ(a->row_count, 5u);  // nodes 0, 2, 3, 5 and the inline node 9
  EXPECT_EQ(b->row_count, 2u);  // nodes 6, 8
  std::uint32_t expected_row = 0;
  for (std::uint32_t n : {0u, 2u, 3u, 5u, 9u}) EXPECT_EQ(g.backend.node_record(n)->row(), expected_row++);
  EXPECT_EQ(g.backend.node_record(6)->row(), 0u);
  EXPECT_EQ(g.backend.node_record(8)->row(), 1u);
  // The kind comes from the metadata again: the text that made the column mixed is gone.
  EXPECT_EQ(a->columns[*a->key_map->slot_of(key("v"))]->kind(), TypedColumnKind::Int64);
  const auto [rows, entries] = g.storage_counts();
  EXPECT_EQ(rows, 7u);

  // A graph written with only the survivors, in the same order, reads the same.
  WrittenGraph fresh;
  for (std::uint32_t n : f.live) {
    const NodeContent& c = before[n];
    NodeWriteProperties props(c.props.begin(), c.props.end());
    const std::string type = g.interner.resolve(g.backend.node_record(n)->node_type);
    const std::uint32_t m = fresh.create(type, c.id, std::move(props), c.title);
    EXPECT_EQ(content_of(fresh.g, m), content_of(g, n));
    EXPECT_EQ(fresh.g.backend.node_record(m)->row(), g.backend.node_record(n)->row());
  }
}

TEST(NodeRows, RebuildWithAnEmptyRegistryRebuildsItFirst) {
  FragmentedGraph f;
  TypeKeyRegistry empty;
  rebuild_column_stores(f.w.g, empty);
  ASSERT_TRUE(empty.find("A"));
  // The metadata's names in name order first, then keys met only on nodes (the inline "zeta").
  std::vector<InternedKey> meta{key("even"), key("v")};
  const auto& keys = empty.find("A")->keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(std::vector<InternedKey>(keys.begin(), keys.begin() + 2), meta);
  EXPECT_EQ(keys[2], key("zeta"));
  EXPECT_EQ(content_of(f.w.g, 9).props.at("zeta"), Value::float64(1.5));

  // The graph's own registry, emptied, is rebuilt and installed the same way.
  f.w.g.type_keys = TypeKeyRegistry();
  f.w.g.rebuild_column_stores();
  ASSERT_TRUE(f.w.g.type_keys.find("A"));
  EXPECT_EQ(f.w.g.type_keys.find("A")->keys(), keys);
  EXPECT_EQ(content_of(f.w.g, 9).props.at("zeta"), Value::float64(1.5));
}

}  // namespace
}  // namespace tovlex
