#include "engine/languages/cypher/executor/result_rows.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/util/error.h"
#include "read_fixture.h"

namespace tovlex::cypher {
namespace result_rows_test {

using read_fixture::ReadGraph;

ReturnItem prop(std::string var, std::string p) {
  return ReturnItem{Expression::PropertyAccess{std::move(var), std::move(p)}, std::nullopt};
}
ReturnItem var(std::string name) { return ReturnItem{Expression::Variable{std::move(name)}, std::nullopt}; }

std::string show(const Value& v) { return std::string(v.type_name()) + ":" + v.to_display_string(); }

LazyResultTable table_over(const DirGraph& g, std::vector<ResultRow> rows,
                           std::vector<ReturnItem> items) {
  LazyResultTable t;
  t.rows = std::move(rows);
  t.items = std::move(items);
  t.graph_id = g.instance_id;
  t.snapshot_version = g.change_counter;
  return t;
}

ResultRow person_row(const ReadGraph& f, std::uint32_t person) {
  ResultRow row;
  row.bind_node("n", person);
  return row;
}

TEST(LazyRowValuesTest, EachItemFromItsBinding) {
  ReadGraph f;
  ResultRow row;
  row.bind_node("n", f.ann);
  row.bind_node("gone", f.deleted_node);
  row.bind_edge("r", EdgeBinding{std::nullopt, f.ann, f.bee, f.knows});
  row.bind_edge("old", EdgeBinding{std::nullopt, f.bee, f.bee, f.gone});
  row.bind_value("m", Value::map(std::vector<PropEntry>{{"k", Value::int64(5)}}));
  row.bind_value("x", Value::string("projected"));
  struct Case {
    ReturnItem item;
    Value expected;
  };
  const Case cases[] = {
      {prop("n", "full_name"), Value::string("Ann")},
      {prop("n", "label"), Value::string("Person")},
      {prop("r", "weight"), Value::float64(2.5)},
      {prop("r", "end"), Value::int64(7)},
      // Gone nodes and relationships, unbound variables and unknown properties: Null cells.
      {prop("gone", "id"), Value::null()},
      {prop("old", "type"), Value::null()},
      {prop("nobody", "age"), Value::null()},
      {prop("n", "nothing"), Value::null()},
      // A projected map answers its entries.
      {prop("m", "k"), Value::int64(5)},
      {prop("m", "missing"), Value::null()},
      {prop("x", "k"), Value::null()},
      // Bare variables: a node gives its id, a projected value itself, a relationship nothing.
      {var("n"), Value::string("p-ann")},
      {var("gone"), Value::null()},
      {var("x"), Value::string("projected")},
      {var("r"), Value::null()},
      {ReturnItem{Expression::Literal{Value::int64(1)}, std::nullopt}, Value::null()},
  };
  std::vector<ReturnItem> items;
  for (const Case& c : cases) items.push_back(c.item);
  const std::vector<Value> got = lazy_row_values(row, items, f.g);
  ASSERT_EQ(got.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(show(got[i]), show(cases[i].expected));
  }
}

TEST(ResultRowValuesTest, ReadsRowsAndRangesOfAnUnchangedGraph) {
  ReadGraph f;
  const LazyResultTable t = table_over(
      f.g, {person_row(f, f.ann), person_row(f, f.bee), person_row(f, f.anon)},
      {prop("n", "title"), prop("n", "person_id")});
  EXPECT_EQ(result_row_values(t, f.g, 1), (std::vector<Value>{Value::string("Bee"), Value::int64(7)}));
  const auto rows = result_rows_slice(t, f.g, 0, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1], Value::string("p-ann"));
  EXPECT_EQ(rows[2], (std::vector<Value>{Value::null(), Value::null()}));
  EXPECT_TRUE(result_rows_slice(t, f.g, 3, 3).empty());
  EXPECT_TRUE(result_rows_slice(t, f.g, 1, 1).empty());
}

TEST(ResultRowValuesTest, RefusedReadsNameTheirArgument) {
  ReadGraph f;
  const LazyResultTable t = table_over(f.g, {person_row(f, f.ann)}, {prop("n", "title")});
  DirGraph other;  // another graph object
  Arc<DirGraph> changed = make_arc<DirGraph>(f.g);
  DirGraph::prepare_graph_for_write(changed);
  struct Case {
    std::function<void()> read;
    std::string display;
  };
  const Case cases[] = {
      {[&] { result_row_values(t, f.g, 1); },
       "Invalid argument 'index': expected an index below 1, found 1"},
      {[&] { result_rows_slice(t, f.g, 1, 0); },
       "Invalid argument 'range': expected a range within 0..1, found 1..0"},
      {[&] { result_rows_slice(t, f.g, 0, 2); },
       "Invalid argument 'range': expected a range within 0..1, found 0..2"},
      {[&] { result_row_values(t, other, 0); },
       "Invalid argument 'graph': expected graph id " + std::to_string(f.g.instance_id) +
           ", found graph id " + std::to_string(other.instance_id)},
      {[&] { result_rows_slice(t, *changed, 0, 1); },
       "Invalid argument 'graph': expected snapshot version " +
           std::to_string(f.g.change_counter) + ", found snapshot version " +
           std::to_string(changed->change_counter)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    try {
      c.read();
      ADD_FAILURE() << "read was not refused";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(e.display(), c.display);
    }
  }
}

TEST(ResultRowValuesTest, NodeThatVanishedReadsAsNull) {
  ReadGraph f;
  const LazyResultTable t =
      table_over(f.g, {person_row(f, f.deleted_node)}, {prop("n", "title"), var("n")});
  EXPECT_EQ(result_row_values(t, f.g, 0), (std::vector<Value>{Value::null(), Value::null()}));
}

// Relationships leave with no identity stamp, at any depth; node references become titles.
TEST(ResultRowValuesTest, ValuesAreFinishedForOutput) {
  ReadGraph f;
  const RelationshipIncarnation stamp{77, 1};
  const RelValue rel(f.knows, f.ann, f.bee, "KNOWS",
                     PropMap::from_entries({{"weight", Value::float64(2.5)}}), stamp);
  PathValue path;
  path.rels.push_back(rel);
  ResultRow row;
  row.bind_value("items",
                 Value::list({Value::relationship(rel), Value::path(path), Value::node_ref(f.ann),
                              Value::node_ref(f.deleted_node),
                              Value::map(std::vector<PropEntry>{{"r", Value::relationship(rel)},
                                                                {"who", Value::node_ref(f.bee)}})}));
  const LazyResultTable t = table_over(f.g, {std::move(row)}, {var("items")});
  const std::vector<Value> values = result_row_values(t, f.g, 0);
  ASSERT_EQ(values.size(), 1u);
  const ValueList& list = values[0].as_list();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_FALSE(list[0].as_rel().incarnation.has_value());
  EXPECT_EQ(list[0].as_rel(), rel);  // every other field unchanged
  EXPECT_FALSE(list[1].as_path().rels[0].incarnation.has_value());
  EXPECT_EQ(list[2], Value::string("Ann"));  // a node reference leaves as the node's title
  EXPECT_TRUE(list[3].is_null());
  const PropMap& map = *list[4].as_map();
  EXPECT_FALSE(map.get("r")->as_rel().incarnation.has_value());
  EXPECT_EQ(*map.get("who"), Value::string("Bee"));
  // The table itself is never changed by a read.
  EXPECT_TRUE(t.rows[0].projected_value("items")->as_list()[0].as_rel().incarnation.has_value());
}

TEST(FetchNodeValueTest, ResolvesReferencesInPlace) {
  ReadGraph f;
  Value v = Value::list({Value::int64(1), Value::list({Value::node_ref(f.oslo)})});
  fetch_node_value(f.g, v);
  // A columnar node's title comes from its store's title column.
  EXPECT_EQ(v.as_list()[1].as_list()[0], Value::string("Oslo"));
  EXPECT_EQ(v.as_list()[0], Value::int64(1));

  Value plain = Value::string("unchanged");
  fetch_node_value(f.g, plain);
  EXPECT_EQ(plain, Value::string("unchanged"));
}

}  // namespace
}  // namespace tovlex::cypher
