// A load into a node type without nodes is written column by column; a load into a type that
// already has nodes goes row by row. Splitting one frame over two loads sends its second part
// down the row-by-row road, so both must leave the very same graph behind.
#include "engine/mutation/bulk/fresh_type_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bulk_fixture.h"
#include "engine/graph/storage/column_store.h"

namespace tovlex::testing {
namespace {

// What the two roads must agree on beyond the user-visible dump: each node's index, its
// properties in stored order, the store's column kinds by key and the registered key order, and
// what every id finds through the id index.
std::vector<std::string> layout(const DirGraph& g, std::string_view type,
                                const std::vector<Value>& ids) {
  std::vector<std::string> out = dump(g);
  PinGuard pin = g.backend.pin_reads();
  if (std::optional<NodeList> nodes = g.nodes_of_type(type)) {
    nodes->for_each([&](std::uint32_t n) {
      auto view = g.backend.node_view(n);
      std::string line = "node " + std::to_string(n) + ":";
      for (const auto& [k, v] : view->properties()) line += " " + *g.interner.find(k);
      out.push_back(line);
    });
  }
  const InternedKey key = InternedKey::from_name(type);
  if (const Arc<ColumnStore>* store = g.backend.column_store_for_type(key); store && *store) {
    const ColumnStore& s = **store;
    for (std::size_t slot = 0; slot < s.columns.size(); ++slot)
      out.push_back("column " + *g.interner.find(s.key_map->keys()[slot]) + " " +
                    std::string(typed_column_kind_name(s.columns[slot]->kind())));
    if (s.id_column) out.push_back("id " + std::string(typed_column_kind_name(s.id_column->kind())));
    if (s.title_column)
      out.push_back("title " + std::string(typed_column_kind_name(s.title_column->kind())));
    out.push_back("rows " + std::to_string(s.row_count));
  }
  if (Arc<ColumnKeyMap> registered = g.type_keys.find(type)) {
    std::string line = "registered:";
    for (InternedKey k : registered->keys()) line += " " + *g.interner.find(k);
    out.push_back(line);
  }
  for (const Value& id : ids) {
    std::optional<std::uint32_t> n = g.lookup_by_id(type, id);
    out.push_back("lookup " + text(id) + " -> " + (n ? std::to_string(*n) : "none"));
  }
  return out;
}

struct SplitCase {
  const char* name;
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::optional<std::string_view> title;
};

TEST(FreshTypeRows, ColumnWiseLoadEqualsRowByRowLoad) {
  const std::vector<SplitCase> cases = {
      {"typed columns, titles from a column",
       {"id", "name", "score", "active"},
       {{I(1), S("a"), F(0.5), B(true)},
        {I(2), S("b"), F(1.5), B(false)},
        {I(3), S("c"), F(2.5), B(true)},
        {I(4), S("d"), F(3.5), B(false)}},
       "name"},
      {"titles from the ids, missing cells",
       {"id", "name", "score"},
       {{I(10), N(), F(1)}, {I(11), S("x"), N()}, {I(12), N(), N()}, {I(13), S("y"), F(2)}},
       std::nullopt},
      {"missing cells in every column",
       {"id", "late", "early"},
       {{I(1), N(), I(5)}, {I(2), S("x"), N()}, {I(3), S("now"), N()}, {I(4), N(), I(7)}},
       std::nullopt},
      {"mixed kinds promote the column",
       {"id", "v"},
       {{I(1), I(1)}, {I(2), S("two")}, {I(3), F(3.5)}, {I(4), B(true)}},
       std::nullopt},
      {"rows without ids are skipped",
       {"id", "name"},
       {{I(1), S("a")}, {N(), S("skipped")}, {I(3), S("c")}, {I(4), S("d")}},
       "name"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> ids;
    for (const Row& r : c.rows) ids.push_back(r[0]);
    ids.push_back(I(999));

    DirGraph whole;
    const NodeOperationReport all = load_nodes(whole, frame_of(c.columns, c.rows), "T", "id", c.title);

    DirGraph split;
    const std::vector<Row> first(c.rows.begin(), c.rows.begin() + 2);
    const std::vector<Row> rest(c.rows.begin() + 2, c.rows.end());
    const NodeOperationReport a = load_nodes(split, frame_of(c.columns, first), "T", "id", c.title);
    const NodeOperationReport b = load_nodes(split, frame_of(c.columns, rest), "T", "id", c.title);

    EXPECT_EQ(all.nodes_created, a.nodes_created + b.nodes_created);
    EXPECT_EQ(all.nodes_skipped, a.nodes_skipped + b.nodes_skipped);
    EXPECT_EQ(layout(whole, "T", ids), layout(split, "T", ids));
  }
}

TEST(FreshTypeRows, RepeatedIdsStillMergeIntoOneNode) {
  // A repeated id makes its second row an update of the node the first row created.
  DirGraph g;
  const NodeOperationReport r = load_nodes(
      g, frame_of({"id", "v"}, {{I(1), I(10)}, {I(2), I(20)}, {I(1), I(30)}}), "T");
  EXPECT_EQ(r.nodes_created, 2u);
  EXPECT_EQ(r.nodes_updated, 1u);
  EXPECT_EQ(field_of(g, *g.lookup_by_id("T", I(1)), "v"), I(30));
}

TEST(FreshTypeRows, LargeLoadFindsEveryIdAndRelationshipsResolve) {
  // More rows than one write group; the id map built at the end serves the relationship load.
  const std::int64_t n = 2500;
  CellsOf<ColumnKind::Int64> ids(n);
  CellsOf<ColumnKind::String> names(n);
  for (std::int64_t i = 0; i < n; ++i) {
    ids[i] = i * 2;
    names[i] = "n" + std::to_string(i);
  }
  std::vector<FrameColumn> columns;
  columns.push_back({std::move(ids), "id", ColumnKind::Int64});
  columns.push_back({std::move(names), "name", ColumnKind::String});
  DirGraph g;
  const NodeOperationReport r =
      load_nodes(g, DataFrame::from_columns(std::move(columns)), "P", "id", "name");
  ASSERT_EQ(r.nodes_created, static_cast<std::uint64_t>(n));
  for (std::int64_t i = 0; i < n; i += 499) {
    std::optional<std::uint32_t> node = g.lookup_by_id("P", I(i * 2));
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(field_of(g, *node, "title"), S("n" + std::to_string(i)));
  }
  EXPECT_FALSE(g.lookup_by_id("P", I(1)).has_value());

  const ConnectionOperationReport e = load_edges(
      g, frame_of({"src", "dst"}, {{I(0), I(2)}, {I(4998), I(0)}, {I(1), I(2)}}), "K", "P", "P");
  EXPECT_EQ(e.connections_created, 3u);
  EXPECT_EQ(e.stubs_vivified, 1u);
}

}  // namespace
}  // namespace tovlex::testing
