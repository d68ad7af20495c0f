// A load whose rows all create nodes (an empty type, or ids all new to it) is written column by
// column; a load with an id the type holds, or one repeated in the load, goes row by row. A frame
// split over several loads mixes the two roads, so every split must leave the very same graph
// behind as the whole frame.
#include "engine/mutation/bulk/fresh_type_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bulk_fixture.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/storage/column_store.h"

namespace tovlex::testing {
namespace {

using Table = std::vector<std::vector<std::string>>;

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


// A type with stored nodes, two provisional stubs and declared constraints takes the same rows
// whole and in chunks: chunks of new ids, chunks with an id a stub or a node holds, ids repeated
// across chunks, a property missing from whole chunks.
TEST(FreshTypeRows, ChunkedLoadsIntoATypeWithNodesEqualTheWholeLoad) {
  auto seeded = [] {
    DirGraph g;
    load_nodes(g, frame_of({"id", "email", "score"}, {{I(1), S("a@x"), I(1)}, {I(2), S("b@x"), I(2)}}),
               "P");
    // 50 and 51 become provisional stubs of P.
    load_edges(g, frame_of({"src", "dst"}, {{I(1), I(50)}, {I(51), I(2)}}), "K", "P", "P");
    const cypher::UniqueIndexKey key{"P", {"email"}};
    g.constraints_mut().unique_indexes[key] = build_unique_index(g, "P", key.second).set;
    g.constraints_mut().unique_index_keys.push_back(key);
    g.constraints_mut().ddl_property_type_constraints["P"]["score"] = PropertyType::Integer;
    SchemaDefinition s;
    s.node_schemas["P"].required_fields = {"email"};
    g.schema_definition = s;
    return g;
  };
  const std::vector<std::string> columns{"id", "email", "score", "note"};
  const std::vector<Row> rows{
      {I(10), S("c@x"), I(3), N()},     {I(11), S("d@x"), I(4), S("n")},
      {I(12), S("e@x"), N(), S("f")},    {I(50), S("stub50@x"), I(5), N()},
      {I(13), S("f@x"), I(6), S("t")},  {I(10), S("c2@x"), I(7), S("u")}, 
      {I(14), S("g@x"), I(8), N()},     {I(2), S("b2@x"), I(9), N()},
      {I(15), S("h@x"), I(10), S("v")},  {I(16), S("i@x"), N(), N()},
      {I(51), S("stub51@x"), N(), N()}, {I(17), S("j@x"), I(11), S("late")},
      {I(11), S("d2@x"), I(12), N()},   {I(18), S("k@x"), I(13), N()},
      {I(19), S("l@x"), I(14), N()},
  };
  std::vector<Value> ids{I(1), I(2), I(50), I(51), I(999)};
  for (const Row& r : rows) ids.push_back(r[0]);

  DirGraph whole = seeded();
  const NodeOperationReport all = load_nodes(whole, frame_of(columns, rows), "P");
  EXPECT_EQ(all.nodes_created, 10u);
  EXPECT_EQ(all.nodes_updated, 5u);
  const std::vector<std::string> expected = layout(whole, "P", ids);
  const Table stubs{};
  EXPECT_EQ(read_rows(whole, "MATCH (n:P) WHERE n._provisional = true RETURN n.id"), stubs);

  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    DirGraph g = seeded();
    std::uint64_t created = 0;
    std::uint64_t updated = 0;
    for (std::size_t at = 0; at < rows.size(); at += chunk) {
      const std::vector<Row> part(rows.begin() + at,
                                  rows.begin() + std::min(rows.size(), at + chunk));
      const NodeOperationReport r = load_nodes(g, frame_of(columns, part), "P");
      created += r.nodes_created;
      updated += r.nodes_updated;
    }
    EXPECT_EQ(created, all.nodes_created);
    EXPECT_EQ(updated, all.nodes_updated);
    EXPECT_EQ(layout(g, "P", ids), expected);
    EXPECT_EQ(read_rows(g, "MATCH (n:P) WHERE n._provisional = true RETURN n.id"), stubs);
    EXPECT_EQ(read_rows(g, "MATCH (n:P {email: 'k@x'}) RETURN n.id"), (Table{{text(I(18))}}));

    // The constraints still hold for a later chunk of new ids: a taken email, a missing
    // required one, a score of the wrong type each refuse the chunk and write nothing.
    const std::vector<std::pair<Row, std::string>> refused{
        {{I(30), S("j@x"), N(), N()}, "j@x"},
        {{I(31), N(), N(), N()}, "email"},
        {{I(32), S("z@x"), S("high"), N()}, "score"},
    };
    const std::vector<std::string> before = dump(g);
    for (const auto& [row, part] : refused) {
      DataFrame f = frame_of(columns, {{I(40), S("ok@x"), N(), N()}, row});
      const std::string message =
          expect_refusal(bulk::upsert_node_rows(g, f, "P", "id", std::nullopt, std::nullopt));
      EXPECT_NE(message.find(part), std::string::npos) << message;
      g.take_constraint_violation(message);
      EXPECT_EQ(dump(g), before);
    }
  }
}

}  // namespace
}  // namespace tovlex::testing
