/*
 * Reads values, rows, connections and columns out of a selection and checks how they are grouped
 * and labelled. The fixture builds a graph and a matching selection with two parent groups and a
 * root group; the tests pass both to the retrieval functions and look up the returned groups by
 * title. Several cases pin down what becomes of missing data: absent properties, parents without a
 * text title, groups left without items and node references that lead nowhere.
 */
#include "engine/selection/selection_retrieval.h"

#include <gtest/gtest.h>

#include <map>

#include "../graph/dir_graph/node_write_fixture.h"
#include "engine/selection/selection_ops.h"

namespace tovlex {
namespace selection_retrieval_test {

// Two parents (one titled "Anna", one with an integer title) with two children each, a node
// selected at the root, and one node nobody selected.
struct Family : testing::WrittenGraph {
  std::uint32_t anna, seven, a1, a2, s1, s2, loose, outside;
  Family() {
    // Creation order matters here: anna comes first and is the node that node_ref(0) on `outside`
    // resolves to.
    anna = create("Parent", Value::int64(1), {}, Value::string("Anna"));
    seven = create("Parent", Value::int64(2), {}, Value::int64(7));
    a1 = create("Child", Value::int64(10), {{"a", Value::int64(1)}}, Value::string("a1"));
    // The text "1" next to the integer 1 on a1: different as values, identical once printed. The
    // listing test depends on this pair.
    a2 = create("Child", Value::int64(11), {{"a", Value::string("1")}}, Value::string("a2"));
    s1 = create("Child", Value::int64(12), {{"a", Value::int64(2)}, {"b", Value::boolean(true)}},
                Value::string("s1"));
    s2 = create("Child", Value::int64(13), {}, Value::string("s2"));
    loose = create("Child", Value::int64(14), {{"a", Value::int64(3)}}, Value::string("loose"));
    outside = create("Child", Value::int64(15), {{"a", Value::node_ref(0)}}, Value::string("out"));
    // The single edge of the graph, so a1 is the one selected node that has a connection.
    g.backend.add_edge(anna, a1, EdgeData(g.interner.intern("HAS")));
  }
  // Groups are keyed by parent index, with the root group under nullopt. Node `outside` is in none
  // of them, so it shows up only where the whole graph is read or where it is passed directly.
  CurrentSelection selection() const {
    CurrentSelection s;
    s.levels.back().set_group(anna, {a1, a2});
    s.levels.back().set_group(seven, {s1, s2});
    s.levels.back().set_group(std::nullopt, {loose});
    s.execution_plan.push_back(PlanStep{3, "TRAVERSE", std::nullopt, 2});
    return s;
  }
};

// GroupedValues calls its label name instead of title; this non-template overload wins over the
// template for that type. It has to stand before by_title, whose unqualified call is looked up
// where the template is defined.
std::string title_of(const GroupedValues& g) { return g.name; }
template <class Group>
std::string title_of(const Group& g) {
  return g.title;
}

// The groups by title; the vector must outlive the map.
template <class Group>
std::map<std::string, const Group*> by_title(const std::vector<Group>& groups) {
  // Holds pointers into the vector passed in. If two groups had the same title, the later one
  // would replace the earlier.
  std::map<std::string, const Group*> out;
  for (const Group& g : groups) out[title_of(g)] = &g;
  return out;
}
// Deleting the overload for temporaries turns a call such as by_title(unique_values(...)) into a
// compile error instead of a map of dangling pointers.
template <class Group>
void by_title(std::vector<Group>&&) = delete;

TEST(SelectionRetrieval, TitlesAndPropertiesPerGroup) {
  Family f;
  CurrentSelection s = f.selection();
  // A row has one cell per requested name, in the order requested, and a property the node lacks
  // becomes Null rather than shortening the row.
  auto groups = titles_and_properties(f.g, s, std::nullopt, {"a", "missing"}, nullptr, std::nullopt);
  auto titled = by_title(groups);
  ASSERT_EQ(titled.size(), 3u);  // "Anna", "Unknown" for the integer title, "Root"
  EXPECT_EQ(titled["Anna"]->rows,
            (std::vector<std::vector<Value>>{{Value::int64(1), Value::null()},
                                             {Value::string("1"), Value::null()}}));
  // Node s2 has no "a" and still contributes a row.
  EXPECT_EQ(titled["Unknown"]->rows.size(), 2u);
  EXPECT_EQ(titled["Root"]->rows.size(), 1u);

  const std::vector<std::uint32_t> only{f.a2, f.s1};
  // A limit of 0 leaves groups with no rows; it does not mean unlimited, which is what nullopt
  // stands for.
  for (const auto& g : titles_and_properties(f.g, s, std::nullopt, {"title"}, &only, 0))
    EXPECT_TRUE(g.rows.empty()) << g.title;
  // The node list narrows the rows inside each group: Anna keeps a2 and loses a1. The root group
  // holds neither listed node but is still returned, without rows.
  auto picked_groups = titles_and_properties(f.g, s, std::nullopt, {"title"}, &only, std::nullopt);
  auto picked = by_title(picked_groups);
  EXPECT_EQ(picked["Anna"]->rows, (std::vector<std::vector<Value>>{{Value::string("a2")}}));
  EXPECT_TRUE(picked["Root"]->rows.empty());
  // Asking for 5 on a selection with one level returns no groups and raises no error.
  EXPECT_TRUE(titles_and_properties(f.g, s, 5, {"title"}, nullptr, std::nullopt).empty());
}

TEST(SelectionRetrieval, UniqueValuesAndTheirListing) {
  Family f;
  CurrentSelection s = f.selection();
  CurrentSelection empty;
  // Without grouping by parent there is one group called "All". A fresh selection is not widened
  // to the whole graph here, in contrast to collect_grouped below.
  auto all = unique_values(f.g, empty, "a", std::nullopt, false, nullptr);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "All");
  EXPECT_TRUE(all[0].values.empty());

  auto grouped = unique_values(f.g, s, "a", std::nullopt, true, nullptr);
  auto titled = by_title(grouped);
  // Uniqueness compares values, not their text, so both 1 and "1" remain.
  EXPECT_EQ(titled["Anna"]->values, (std::vector<Value>{Value::int64(1), Value::string("1")}));
  EXPECT_EQ(titled["Unknown"]->values, std::vector<Value>{Value::int64(2)});  // s2 has none

  // The integer 1 and the text 1 read alike and count once.
  std::vector<ListingEntry> listing = value_display_for_listing({*titled["Anna"]}, std::nullopt);
  EXPECT_EQ(listing[0].text, Value::string("1"));
  EXPECT_EQ(listing[0].parent, std::optional<std::uint32_t>(f.anna));

  // The values are deliberately in descending order. The listing "a, b, c" can only come from
  // sorting before cutting to 3; cutting first would give "c, d, e".
  GroupedValues five{"P", {Value::string("e"), Value::string("d"), Value::string("c"),
                           Value::string("b"), Value::string("a")}, std::nullopt};
  ::testing::internal::CaptureStdout();
  listing = value_display_for_listing({five, GroupedValues{"Q", {}, std::nullopt}}, 3);
  // Group Q is within the limit, so the warning appears once. Reading the captured text also ends
  // the capture that was started above.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Warning: Truncating value list from 5 to 3 items for parent: P\n");
  EXPECT_EQ(listing[0].text, Value::string("a, b, c"));
  // A group without values still gets an entry, whose text is an empty string and not Null.
  EXPECT_EQ(listing[1].text, Value::string(""));
}

TEST(SelectionRetrieval, CollectGroupedDescribesParents) {
  Family f;
  CurrentSelection s = f.selection();
  // The limit of 1 cuts Anna's two children to one.
  auto groups = collect_grouped(f.g, s, 1);
  auto titled = by_title(groups);
  EXPECT_EQ(titled["Anna"]->parent_type, std::optional<std::string>("Parent"));
  EXPECT_EQ(titled["Anna"]->parent_id, std::optional<Value>(Value::int64(1)));
  EXPECT_EQ(titled["Anna"]->items.size(), 1u);
  EXPECT_FALSE(titled["Root"]->parent_index.has_value());

  // A fresh selection stands for the whole graph; one that was filtered to nothing does not.
  CurrentSelection fresh;
  auto whole = collect_grouped(f.g, fresh, std::nullopt);
  ASSERT_EQ(whole.size(), 1u);
  // Two parents and six children, including the two that f.selection() would place at the root or
  // leave out.
  EXPECT_EQ(whole[0].items.size(), 8u);
  // No node has an "a" of 99, so the filter empties the level.
  selection_where(f.g, fresh, {{"a", FilterCondition::compare(FilterCondition::Kind::Equals,
                                                               Value::int64(99))}},
                  nullptr, std::nullopt);
  EXPECT_TRUE(collect_grouped(f.g, fresh, std::nullopt).empty());
}

TEST(SelectionRetrieval, ConnectionsLeaveOutUnconnectedNodes) {
  Family f;
  CurrentSelection s = f.selection();
  // Anna's other child, a2, has no edge and is left out. A group whose nodes are all unconnected
  // stays in the result with no items, as "Unknown" shows.
  auto groups = selection_connections(f.g, s, nullptr, true);
  auto titled = by_title(groups);
  ASSERT_EQ(titled.size(), 3u);
  // An ASSERT, because the next line indexes items[0] and must not run on an empty vector.
  ASSERT_EQ(titled["Anna"]->items.size(), 1u);
  const NodeConnections& a1 = titled["Anna"]->items[0];
  EXPECT_EQ(a1.title, "a1");
  ASSERT_EQ(a1.incoming.size(), 1u);
  EXPECT_EQ(a1.incoming[0].connection_type, "HAS");
  EXPECT_EQ(a1.incoming[0].other_title, Value::string("Anna"));
  EXPECT_TRUE(a1.incoming[0].other_properties.has_value());
  EXPECT_TRUE(titled["Unknown"]->items.empty());

  const std::vector<std::uint32_t> direct{f.anna};
  // An explicit node list takes the place of the selection's groups: the result is one group,
  // although s has three. The false flag leaves other_properties unset, where the earlier call
  // with true filled it.
  auto lookup = selection_connections(f.g, s, &direct, false);
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup[0].title, "Direct Lookup");
  EXPECT_EQ(lookup[0].items[0].outgoing.size(), 1u);
  EXPECT_FALSE(lookup[0].items[0].outgoing[0].other_properties.has_value());
}

TEST(SelectionRetrieval, FrameColumnsAndNodeReferences) {
  Family f;
  // The last argument names columns to leave out; the rest are the properties met on the given
  // nodes.
  EXPECT_EQ(to_df_columns(f.g, {f.a1, f.s1}, {"title", "type"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(to_df_columns(f.g, {f.s1}, {"title", "b"}), std::vector<std::string>{"a"});
  EXPECT_EQ(resolve_value_noderefs(f.g, Value::node_ref(f.anna)), Value::string("Anna"));
  // References are resolved inside lists too. Index 1000 matches no node and becomes Null, and the
  // plain integer passes through.
  EXPECT_EQ(resolve_value_noderefs(f.g, Value::list({Value::node_ref(1000), Value::int64(1)})),
            Value::list({Value::null(), Value::int64(1)}));
  // The unknown index 1000 yields no row, so two rows come back for three indices. The columns
  // type, title and id lead, and properties follow from position 3.
  NodeRows rows = nodes_to_result_rows(f.g, {f.outside, 1000, f.a1});
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"type", "title", "id", "a"}));
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[0][3], Value::string("Anna"));  // the reference, rebound to a title
}

// Above 50 nodes of one type the columns are the type's declared properties, so a declared
// property no node holds still gets a column (of Nulls); at 50 only the properties met count.
TEST(SelectionRetrieval, ResultRowColumnsFromDeclaredPropertiesAbove50Nodes) {
  testing::WrittenGraph w;
  std::vector<std::uint32_t> nodes;
  for (int i = 0; i < 51; ++i)
    nodes.push_back(w.create("T", Value::int64(i), {{"b", Value::int64(i)}}, Value::string("t")));
  // Declares a property that none of the 51 nodes was given, which makes the source of the columns
  // visible.
  w.g.node_type_metadata_mut()["T"]["ghost"] = "String";
  w.g.node_type_metadata_mut()["T"]["b"] = "Int64";
  NodeRows many = nodes_to_result_rows(w.g, nodes);
  EXPECT_EQ(many.columns, (std::vector<std::string>{"type", "title", "id", "b", "ghost"}));
  ASSERT_EQ(many.rows.size(), 51u);
  EXPECT_EQ(many.rows[7][4], Value::null());
  EXPECT_EQ(many.rows[7][3], Value::int64(7));
  // Dropping one node brings the count to exactly 50, and "ghost" disappears from the columns.
  nodes.pop_back();
  EXPECT_EQ(nodes_to_result_rows(w.g, nodes).columns,
            (std::vector<std::string>{"type", "title", "id", "b"}));
}

}  // namespace selection_retrieval_test
}  // namespace tovlex
