#include "engine/languages/cypher/executor/result_types.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/languages/cypher/executor/hinted_bindings.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

TEST(ResultRowTest, BindingReplacesInPlaceAndLookupsAreExact) {
  ResultRow row;
  row.bind_node("a", 1);
  row.bind_node("b", 2);
  row.bind_node("a", 3);
  ASSERT_EQ(row.nodes.size(), 2u);
  EXPECT_EQ(row.nodes[0].name, "a");
  EXPECT_EQ(row.node_binding("a"), 3u);
  EXPECT_EQ(row.node_binding("A"), std::nullopt);
  EXPECT_EQ(row.node_binding(""), std::nullopt);

  // One name in two kinds: each look-up finds its own.
  row.bind_value("a", Value::string("x"));
  ASSERT_NE(row.projected_value("a"), nullptr);
  EXPECT_EQ(*row.projected_value("a"), Value::string("x"));
  EXPECT_EQ(row.node_binding("a"), 3u);

  row.bind_edge("r", EdgeBinding{RelationshipIncarnation{9, 1}, 1, 2, 7});
  row.bind_edge("r", EdgeBinding{std::nullopt, 2, 1, 8});
  ASSERT_EQ(row.edges.size(), 1u);
  EXPECT_EQ(row.edge_binding("r")->edge, 8u);
  EXPECT_FALSE(row.edge_binding("r")->stamp.has_value());
  EXPECT_EQ(row.edge_binding("x"), nullptr);
}

// Names of one length that differ in one byte only (first, middle, last), names past the short
// ones compared inline, the empty name and bytes above 0x7f: every look-up and rebind finds
// exactly its own entry.
TEST(ResultRowTest, AlikeNamesStayApart) {
  const std::vector<std::string> names = {
      "n0", "n1", "m1", "", "abcdefghijklmnop", "abcdefghijklmnoq", "bbcdefghijklmnop",
      "abcdefghijklmnopq", "abcdefghijklmnopr", "a\xc3\xa9", "a\xc3\xa8", "abcdefgh_ijklmnop_1",
      "abcdefgh_ijklmnop_2", "abcdefgx_ijklmnop_1"};
  ResultRow row;
  for (std::size_t i = 0; i < names.size(); ++i) row.bind_node(names[i], static_cast<std::uint32_t>(i));
  for (std::size_t i = 0; i < names.size(); ++i) {
    row.bind_node(names[i], static_cast<std::uint32_t>(100 + i));
  }
  ASSERT_EQ(row.nodes.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(row.nodes[i].name, names[i]);
    EXPECT_EQ(row.node_binding(names[i]), static_cast<std::uint32_t>(100 + i));
  }
  for (const char* absent : {"n2", "n", "n00", "abcdefghijklmnoz", "abcdefghijklmnopz", "a\xc3"}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(row.node_binding(absent), std::nullopt);
  }
}

// The inline look-up of the per-row reads answers as node_binding() for every name: alike names,
// the empty name, long names, names bound in another kind only, and (rows put together by hand)
// a name listed twice, whose first entry counts.
TEST(ResultRowTest, InlineNodeLookupAgreesWithNodeBinding) {
  const std::vector<std::string> names = {"n0", "n1", "m1", "", "abcdefghijklmnop", "abcdefghijklmnoq",
                                          "abcdefghijklmnopq", "abcdefghijklmnopr", "a\xc3\xa9"};
  ResultRow row;
  for (std::size_t i = 0; i < names.size(); ++i) row.bind_node(names[i], static_cast<std::uint32_t>(10 + i));
  row.bind_value("v", Value::int64(1));
  row.bind_edge("r", EdgeBinding{std::nullopt, 1, 2, 3});
  row.nodes.push_back(NamedBinding<std::uint32_t>{"n1", 99});
  std::vector<std::string> probes = names;
  for (const char* other : {"v", "r", "n2", "n", "n00", "abcdefghijklmnoz", "a\xc3", "N0"}) probes.push_back(other);
  for (const std::string& name : probes) {
    SCOPED_TRACE(name);
    std::uint32_t node = 12345;
    const bool found = node_binding_into(row, name, node);
    const std::optional<std::uint32_t> expected = row.node_binding(name);
    ASSERT_EQ(found, expected.has_value());
    if (found) {
      EXPECT_EQ(node, *expected);
    } else {
      EXPECT_EQ(node, 12345u);
    }
  }
  std::uint32_t node = 0;
  ASSERT_TRUE(node_binding_into(row, "n1", node));
  EXPECT_EQ(node, 11u);
  EXPECT_FALSE(node_binding_into(ResultRow{}, "n0", node));
}

TEST(ResultRowTest, PathRebindLeavesEarlierCopiesAlone) {
  PathBinding p;
  p.steps = {PathStep{InternedKey::from_name("KNOWS"), 2, 5}, PathStep{InternedKey(), 3, 6}};
  p.stamps = std::vector<std::optional<RelationshipIncarnation>>{RelationshipIncarnation{1, 4}};
  p.start = 1;
  ResultRow row;
  row.bind_path("p", p);
  ResultRow before = row;
  row.bind_path("p", PathBinding{});
  EXPECT_TRUE(row.has_path_binding("p"));
  EXPECT_TRUE(row.path_binding("p")->steps.empty());
  EXPECT_EQ(before.path_binding("p")->steps.size(), 2u);
  // A stamps vector shorter than the steps, or none at all: the missing steps have no stamp.
  const PathBinding& kept = *before.path_binding("p");
  ASSERT_NE(kept.stamp(0), nullptr);
  EXPECT_EQ(kept.stamp(0)->generation, 4u);
  EXPECT_EQ(kept.stamp(1), nullptr);
  EXPECT_EQ(PathBinding{}.stamp(0), nullptr);
}

TEST(ResultRowsTest, IdentityAndBoundsTexts) {
  LazyResultTable t;
  t.graph_id = 11;
  t.snapshot_version = 4;
  struct Case {
    std::function<void()> read;
    std::string display;  // empty: passes
  };
  const Case cases[] = {
      {[&] { check_result_graph_identity(t, 11, 4); }, ""},
      {[&] { check_result_graph_identity(t, 12, 4); },
       "Invalid argument 'graph': expected graph id 11, found graph id 12"},
      {[&] { check_result_graph_identity(t, 11, 5); },
       "Invalid argument 'graph': expected snapshot version 4, found snapshot version 5"},
      {[] { check_result_row_index(3, 2); }, ""},
      {[] { check_result_row_index(3, 3); },
       "Invalid argument 'index': expected an index below 3, found 3"},
      {[] { check_result_row_index(0, 0); },
       "Invalid argument 'index': expected an index below 0, found 0"},
      {[] { check_result_row_range(3, 3, 3); }, ""},
      {[] { check_result_row_range(3, 0, 3); }, ""},
      {[] { check_result_row_range(3, 2, 1); },
       "Invalid argument 'range': expected a range within 0..3, found 2..1"},
      {[] { check_result_row_range(3, 1, 4); },
       "Invalid argument 'range': expected a range within 0..3, found 1..4"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      c.read();
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
      got = e.display();
    }
    EXPECT_EQ(got, c.display);
  }
}

Value stamped_rel(std::uint32_t id) {
  return Value::relationship(
      RelValue(id, 1, 2, "KNOWS", PropMap::empty_shared(), RelationshipIncarnation{77, 3}));
}

bool has_stamp(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Relationship: return v.as_rel().incarnation.has_value();
    case ValueTag::Path:
      for (const auto& r : v.as_path().rels) {
        if (r.incarnation) return true;
      }
      return false;
    case ValueTag::List:
      for (const auto& e : v.as_list()) {
        if (has_stamp(e)) return true;
      }
      return false;
    case ValueTag::Map:
      for (const auto& e : *v.as_map()) {
        if (has_stamp(e.value)) return true;
      }
      return false;
    default: return false;
  }
}

TEST(ResultRowsTest, MaterializeRemovesStampsAtAnyDepth) {
  PathValue path;
  path.rels.push_back(stamped_rel(1).as_rel());
  Value nested = Value::list({Value::map(std::vector<PropEntry>{
                                  {"r", stamped_rel(2)},
                                  {"n", Value::int64(5)},
                                  {"l", Value::list({stamped_rel(3)})}}),
                              Value::path(path), stamped_rel(4)});
  const Arc<PropMap> shared = nested.as_list()[0].as_map();
  ASSERT_TRUE(has_stamp(nested));

  Value finished = nested;
  materialize_result_value(finished);
  EXPECT_FALSE(has_stamp(finished));
  // Nothing else changed (equality ignores stamps), and the map that was shared with `nested`
  // was copied, not changed under its other holder.
  EXPECT_EQ(finished, nested);
  EXPECT_TRUE(has_stamp(nested.as_list()[0]));
  EXPECT_TRUE(has_stamp(Value::map(shared)));
  EXPECT_EQ(finished.as_list()[0].as_map()->size(), 3u);
}

TEST(ResultRowsTest, MaterializeLeavesPlainMapsShared) {
  Value m = Value::map(std::vector<PropEntry>{{"a", Value::int64(1)}});
  Value copy = m;
  materialize_result_value(copy);
  EXPECT_TRUE(Arc<PropMap>::ptr_eq(m.as_map(), copy.as_map()));
}

TEST(QueryResultTest, Diagnostics) {
  QueryResult r;
  EXPECT_FALSE(r.diagnostics.has_value());
  r.ensure_diagnostics().warnings.push_back("w");
  r.ensure_diagnostics().row_limit = 3;
  EXPECT_EQ(r.diagnostics->warnings.size(), 1u);
  EXPECT_EQ(r.diagnostics->row_limit, 3u);
  EXPECT_EQ(r.diagnostics->elapsed_ms, 0u);
  r.lazy.emplace();
  r.lazy->rows.resize(4);
  EXPECT_EQ(r.row_count(), 4u);
}

}  // namespace
}  // namespace tovlex::cypher
