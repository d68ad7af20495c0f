/*
 * Checks how a graph answers equality, composite, range and id lookups from its indexes when equal
 * values are stored in different kinds. A value is first expanded into the key forms it may be
 * stored under, and each form is probed. Throughout, an empty result means that the index answered
 * and nothing matches, while nullopt means that it cannot answer. The tests build graphs whose
 * nodes are numbered from 0 in the order they are added, and the expected results name those
 * numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/datatypes/lookup_value_forms.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/dir_graph_fixture.h"

namespace tovlex {
namespace index_lookup_test {

using testing::add_node;
using Nodes = std::vector<std::uint32_t>;

TEST(LookupValueForms, Table) {
  using Forms = std::optional<std::vector<Value>>;
  const double big = 9007199254740992.0;
  struct Case {
    Value in;
    Forms out;
  };
  // An empty list marks a value that equals nothing, such as null or NaN; nullopt marks one that
  // cannot be turned into a complete set of keys. From 2^53 on, neighbouring integers can share
  // one double, so both numeric kinds give up there. A negative integer has no unique id form, a
  // date pairs with the timestamp at its midnight, and a string is also tried with its list
  // brackets added or removed.
  const Case cases[] = {
      {Value::unique_id(5), std::vector<Value>{Value::unique_id(5), Value::int64(5), Value::float64(5)}},
      {Value::int64(5), std::vector<Value>{Value::int64(5), Value::float64(5), Value::unique_id(5)}},
      {Value::int64(-5), std::vector<Value>{Value::int64(-5), Value::float64(-5)}},
      {Value::int64(1LL << 53), std::nullopt},
      {Value::float64(5.5), std::vector<Value>{Value::float64(5.5)}},
      {Value::float64(7.0), std::vector<Value>{Value::float64(7), Value::int64(7), Value::unique_id(7)}},
      {Value::float64(std::nan("")), std::vector<Value>{}},
      {Value::float64(big), std::nullopt},
      {Value::float64(std::numeric_limits<double>::infinity()), std::nullopt},
      {Value::null(), std::vector<Value>{}},
      {Value::string("x"), std::vector<Value>{Value::string("x"), Value::string("[\"x\"]")}},
      {Value::string("[\"x\"]"),
       std::vector<Value>{Value::string("[\"x\"]"), Value::string("[\"[\"x\"]\"]"), Value::string("x")}},
      {Value::boolean(true), std::vector<Value>{Value::boolean(true)}},
      {Value::date_time(Date{10}), std::vector<Value>{Value::date_time(Date{10}), Value::timestamp(Date{10}, 0, 0)}},
      {Value::timestamp(Date{10}, 0, 0), std::vector<Value>{Value::timestamp(Date{10}, 0, 0), Value::date_time(Date{10})}},
      {Value::timestamp(Date{10}, 5, 0), std::vector<Value>{Value::timestamp(Date{10}, 5, 0)}},
      {Value::point(1, 2), std::nullopt},
      {Value::list({Value::int64(1)}), std::nullopt},
  };
  for (const auto& c : cases) {
    Forms got = lookup_value_forms(c.in);
    ASSERT_EQ(got.has_value(), c.out.has_value()) << c.in.type_name();
    if (!got) continue;
    ASSERT_EQ(got->size(), c.out->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      // Compared position by position, so the order of the forms is part of the contract: the
      // value as given comes first.
      EXPECT_TRUE((*got)[i] == (*c.out)[i]) << i;
    }
  }
}

// Person nodes whose `score` is stored in different numeric kinds, plus strings and titles.
struct IndexedGraph : ::testing::Test {
  DirGraph g;
  void SetUp() override {
    // These are nodes 0 to 4. The first three store 5 in three numeric kinds, node 3 stores 5.5,
    // and node 4 stores the text "5", which a numeric lookup must not find. Node 4 also has no
    // tag, so the tag index covers four nodes.
    add_node(g, "Person", Value::int64(100), {{"score", Value::int64(5)}, {"tag", Value::string("red")}});
    add_node(g, "Person", Value::int64(101), {{"score", Value::float64(5.0)}, {"tag", Value::string("[\"red\"]")}});
    add_node(g, "Person", Value::int64(102), {{"score", Value::unique_id(5)}, {"tag", Value::string("blue")}});
    add_node(g, "Person", Value::int64(103), {{"score", Value::float64(5.5)}, {"tag", Value::string("red")}});
    add_node(g, "Person", Value::int64(104), {{"score", Value::string("5")}, {"name", Value::string("n")}});
    testing::build_property_index(g, "Person", "score");
    testing::build_property_index(g, "Person", "tag");
  }
};

TEST_F(IndexedGraph, EqualityProbesEveryKeyForm) {
  struct Case {
    const char* prop;
    Value v;
    std::optional<Nodes> want;
  };
  // Int64 5 finds nodes 0, 1 and 2 through its three forms, and "red" finds 0 and 3 directly and 1
  // through the bracketed form. Int64 6 gives an empty list because the index exists, but
  // "missing" gives nullopt because there is no index to ask.
  const Case cases[] = {
      {"score", Value::int64(5), Nodes{0, 1, 2}},
      {"score", Value::float64(5.0), Nodes{1, 0, 2}},
      {"score", Value::float64(5.5), Nodes{3}},
      {"score", Value::float64(std::nan("")), Nodes{}},
      {"score", Value::null(), Nodes{}},
      {"score", Value::int64(6), Nodes{}},
      {"score", Value::point(1, 1), std::nullopt},
      {"score", Value::list({Value::int64(5)}), std::nullopt},
      {"tag", Value::string("red"), Nodes{0, 3, 1}},
      {"missing", Value::int64(5), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = g.lookup_by_property("Person", c.prop, c.v);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.prop;
    if (!got) continue;
    EXPECT_EQ(std::set<std::uint32_t>(got->begin(), got->end()),
              std::set<std::uint32_t>(c.want->begin(), c.want->end())) << c.prop;
    // The set comparison ignores order but would also swallow a node reported by two forms; the
    // size check catches that.
    EXPECT_EQ(got->size(), c.want->size()) << "each node once";
  }
}

TEST_F(IndexedGraph, BuiltInFieldsAndAliases) {
  testing::build_property_index(g, "Person", "name");
  // The index exists and node 4 has a matching property, yet the lookup declines: "name" is a
  // built-in field here, and an index on the stored property could give a different answer than
  // the field.
  EXPECT_FALSE(g.lookup_by_property("Person", "name", Value::string("n")));
  for (const char* f : {"type", "label", "node_type"}) EXPECT_FALSE(g.indexed_property_name("Person", f));

  // An id alias: an index under the alias serves "id", and one under "id" serves the alias.
  g.id_field_aliases_mut()["Person"] = "tag";
  // The index was built under "tag". Since "tag" is now another name for the id of Person nodes, a
  // request for "id" is led to it.
  EXPECT_EQ(g.indexed_property_name("Person", "id"), "tag");
  EXPECT_EQ(g.resolve_property_alias("Person", "tag"), "id");
  // Aliases belong to one node type, so for Robot the name passes through unchanged.
  EXPECT_EQ(g.resolve_property_alias("Robot", "tag"), "tag");
  EXPECT_EQ(g.resolve_property_alias("Person", "name"), "name");
  g.property_indices.erase(TypePropKey{"Person", "tag"});
  // No index is left under either name, so the alias has nothing to fall back on until one is
  // built under "id".
  EXPECT_FALSE(g.indexed_property_name("Person", "tag"));
  testing::build_property_index(g, "Person", "id");
  EXPECT_EQ(g.indexed_property_name("Person", "tag"), "id");

  // A title alias called "name" is no built-in field any more.
  g.title_field_aliases_mut()["Person"] = "name";
  // The index built at the start of the test becomes usable through the alias alone, without being
  // rebuilt.
  EXPECT_EQ(g.indexed_property_name("Person", "name"), "name");
}

TEST_F(IndexedGraph, CompositeLookups) {
  testing::build_composite_index(g, "Person", {"tag", "score"});
  const std::vector<std::string> ab{"score", "tag"};
  const std::vector<std::string> ba{"tag", "score"};
  const std::vector<Value> v_ab{Value::int64(5), Value::string("red")};
  const std::vector<Value> v_ba{Value::string("red"), Value::int64(5)};
  // Names and values are given in matching order, and both orders must reach the same index
  // although it was built as tag, score. Sorting the names without moving the values along would
  // look for a score of "red".
  EXPECT_EQ(g.lookup_composite("Person", ab, v_ab), g.lookup_composite("Person", ba, v_ba));
  auto hits = g.lookup_composite("Person", ab, v_ab);
  ASSERT_TRUE(hits);
  // Node 0 stores Int64 5 with "red", node 1 Float64 5.0 with the bracketed text. Finding both
  // takes every combination of the forms of each value, not one form for the whole key.
  EXPECT_EQ(std::set<std::uint32_t>(hits->begin(), hits->end()), (std::set<std::uint32_t>{0, 1}));

  const std::vector<Value> with_null{Value::null(), Value::string("red")};
  // A null equals nothing, so the answer is known to be empty. The cases after it return nullopt:
  // too few values, no index on the names, and a built-in field among them.
  EXPECT_EQ(g.lookup_composite("Person", ab, with_null), Nodes{});
  const std::vector<Value> short_list{Value::int64(5)};
  EXPECT_FALSE(g.lookup_composite("Person", ab, short_list));
  const std::vector<std::string> other{"score", "zzz"};
  EXPECT_FALSE(g.lookup_composite("Person", other, v_ab));
  const std::vector<std::string> builtin{"name", "score"};
  EXPECT_FALSE(g.lookup_composite("Person", builtin, v_ab));
}

TEST(CompositeLookup, AtMostSixtyFourCombinations) {
  DirGraph g;
  add_node(g, "T", Value::int64(1), {{"a", Value::int64(1)}, {"b", Value::int64(1)}, {"c", Value::int64(1)}, {"d", Value::int64(1)}});
  // Both indexes cover the same single node, so the number of key combinations decides whether a
  // lookup is answered.
  testing::build_composite_index(g, "T", {"a", "b", "c"});
  testing::build_composite_index(g, "T", {"a", "b", "c", "d"});
  const std::vector<std::string> three{"a", "b", "c"};
  const std::vector<std::string> four{"a", "b", "c", "d"};
  // 3 * 3 * 3 = 27 keys are probed; the stored Int64 key is among them.
  const std::vector<Value> v3(3, Value::int64(1));
  EXPECT_EQ(g.lookup_composite("T", three, v3), Nodes{0});
  // Four values: 3 * 3 * 3 * 2 = 54 keys are still probed, 3 * 3 * 3 * 3 = 81 are too many.
  std::vector<Value> v54(3, Value::int64(1));
  v54.push_back(Value::date_time(Date{1}));
  // Answered, but empty: the node stores Int64 1 in d, which is no form of a date. The result
  // differs from the nullopt expected for 81 combinations.
  EXPECT_EQ(g.lookup_composite("T", four, v54), Nodes{});
  const std::vector<Value> v4(4, Value::int64(1));
  EXPECT_FALSE(g.lookup_composite("T", four, v4));
}

TEST_F(IndexedGraph, Stats) {
  auto s = g.index_stats("Person", "tag");
  ASSERT_TRUE(s);
  // The keys are "red" with nodes 0 and 3, the bracketed text with node 1, and "blue" with node 2:
  // three keys, four entries, 4/3 on average. The two spellings of red stay separate keys although
  // a lookup joins them.
  EXPECT_EQ(*s, (IndexStats{3, 4, 4.0 / 3.0}));
  EXPECT_FALSE(g.index_stats("Person", "nothing"));
  g.property_indices[{"Person", "empty"}] = IndexLayer<Value>();
  // With no keys the average must be 0.0, not the result of dividing zero by zero.
  EXPECT_EQ(*g.index_stats("Person", "empty"), (IndexStats{0, 0, 0.0}));
  // A key whose list became empty still counts.
  g.property_indices[{"Person", "empty"}].entry_mut(Value::int64(1));
  EXPECT_EQ(*g.index_stats("Person", "empty"), (IndexStats{1, 0, 0.0}));
  testing::build_composite_index(g, "Person", {"tag", "score"});
  const std::vector<std::string> names{"tag", "score"};
  // Five entries for five nodes, so node 4 is entered too although it has no tag.
  EXPECT_EQ(g.composite_index_stats("Person", names)->total_entries, 5u);
}

TEST(RangeLookup, NumbersAcrossKindsStringsAndNulls) {
  DirGraph g;
  const Value values[] = {Value::int64(3), Value::float64(2.7), Value::unique_id(2), Value::null(),
                          Value::int64(-4), Value::float64(10.0), Value::string("apple"),
                          Value::string("pear"), Value::boolean(true)};
  for (const Value& v : values) add_node(g, "T", Value::null(), {{"x", v}});
  auto& layer = g.range_indices[{"T", "x"}];
  // Filled by hand so that node n is listed under values[n]; the numbers in the expected sets are
  // therefore positions in that array.
  for (std::uint32_t n = 0; n < std::size(values); ++n) layer.entry_mut(values[n]).push_back(n);

  using RB = RangeBound;
  struct Case {
    RB lo, hi;
    std::optional<std::set<std::uint32_t>> want;
  };
  // Numbers compare across kinds: above 2.5 lie 3, 2.7 and 10.0, but not unique id 2. With just an
  // upper bound the null node 3 is included, as in the ranges below 3 and below "b"; a lower bound
  // leaves it out. Bounds of different kinds, infinity, 2^53 and text that reads as a date give
  // nullopt, whereas the range from 5 up to but excluding 5 is simply empty.
  const Case cases[] = {
      {RB::excluded(Value::float64(2.5)), RB::unbounded(), std::set<std::uint32_t>{0, 1, 5}},
      {RB::unbounded(), RB::excluded(Value::int64(3)), std::set<std::uint32_t>{1, 2, 3, 4}},
      {RB::included(Value::int64(3)), RB::included(Value::int64(10)), std::set<std::uint32_t>{0, 5}},
      {RB::included(Value::int64(5)), RB::excluded(Value::int64(5)), std::set<std::uint32_t>{}},
      {RB::included(Value::float64(9007199254740992.0)), RB::unbounded(), std::nullopt},
      {RB::included(Value::float64(INFINITY)), RB::unbounded(), std::nullopt},
      {RB::included(Value::string("a")), RB::unbounded(), std::set<std::uint32_t>{6, 7}},
      {RB::unbounded(), RB::excluded(Value::string("b")), std::set<std::uint32_t>{3, 6}},
      {RB::unbounded(), RB::included(Value::string("2020-01-01")), std::nullopt},
      {RB::included(Value::boolean(false)), RB::unbounded(), std::set<std::uint32_t>{8}},
      {RB::included(Value::string("a")), RB::included(Value::int64(3)), std::nullopt},
      {RB::unbounded(), RB::unbounded(), std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = g.lookup_range_index("T", "x", cases[i].lo, cases[i].hi);
    ASSERT_EQ(got.has_value(), cases[i].want.has_value()) << i;
    if (!got) continue;
    EXPECT_EQ(std::set<std::uint32_t>(got->begin(), got->end()), *cases[i].want) << i;
  }
  EXPECT_FALSE(g.lookup_range_index("T", "name", RB::unbounded(), RB::unbounded()));
  EXPECT_FALSE(g.lookup_range_index("T", "y", RB::unbounded(), RB::unbounded()));
}

TEST(IdLookup, FindsEveryNumericTwinAndSeesNoStaleMap) {
  DirGraph g;
  add_node(g, "T", Value::int64(7));
  add_node(g, "T", Value::string("k"));
  EXPECT_EQ(g.lookup_by_id("T", Value::float64(7.0)), 0u);
  EXPECT_EQ(g.lookup_by_id("T", Value::unique_id(7)), 0u);
  EXPECT_EQ(g.lookup_by_id("T", Value::string("k")), 1u);
  // This miss comes before node 8 exists, so the lookup at the end also shows that an earlier miss
  // is not remembered.
  EXPECT_FALSE(g.lookup_by_id("T", Value::int64(8)));
  EXPECT_FALSE(g.lookup_by_id("U", Value::int64(7)));
  // A node added after the map was built is found without anyone clearing the map.
  const std::uint32_t late = g.backend.add_node(
      NodeData::inline_node(Value::int64(8), Value::null(), InternedKey::from_name("T")));
  // The node goes straight into the backend and the type's node list, and no call in between
  // resets the id map. The next lookup has to notice by itself that its map no longer covers the
  // type.
  type_index_entry(g.type_indices, "T").push_back(late);
  EXPECT_EQ(g.lookup_by_id("T", Value::int64(8)), late);
}

}  // namespace
}  // namespace tovlex
