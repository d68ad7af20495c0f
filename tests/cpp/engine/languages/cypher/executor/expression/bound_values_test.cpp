/*
 * Tests how a variable in a result row turns into a value, and how a field is then read from that
 * value. Rows bind plain values, node indices, relationship ends or paths; the lookup consults the
 * graph through an executor and, when the executor has relationship identities, also checks
 * whether a binding is still current. Field access is covered for dates, durations, texts, maps,
 * graph elements and points, where an unknown field gives null instead of an error. Tests that
 * change the graph do so after binding, so that the row refers to something removed.
 */
#include "engine/languages/cypher/executor/expression/bound_values.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_test_support.h"
#include "engine/datatypes/prop_map.h"
#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"

namespace tovlex::cypher {
namespace {

// The social graph plus a chain alice -LIKES-> bob -LIKES-> carol -LIKES-> dave whose
// relationship indices the tests keep.
class BoundValuesTest : public ::testing::Test {
 protected:
  // The weights 1, 2 and 3 tell the new relationships apart, and keeping their indices lets the
  // tests remove or compare one exactly.
  BoundValuesTest() {
    DirGraph& g = social.graph;
    likes_ab = testing::add_edge(g, social.alice, social.bob, "LIKES", {{"w", Value::int64(1)}});
    likes_bc = testing::add_edge(g, social.bob, social.carol, "LIKES", {{"w", Value::int64(2)}});
    likes_cd = testing::add_edge(g, social.carol, social.dave, "LIKES", {{"w", Value::int64(3)}});
    likes_key = g.interner.intern("LIKES");
  }

  // Builds a three-hop path by hand, without stamps. A step stores its type, the node it arrives
  // at and the relationship index; where it leaves from is the previous step's node, or start for
  // the first one. The flag decides whether the variable reads as a path or as a list of
  // relationships.
  PathBinding chain(bool relationship_list) const {
    PathBinding p;
    p.start = social.alice;
    p.steps = {{likes_key, social.bob, likes_ab},
               {likes_key, social.carol, likes_bc},
               {likes_key, social.dave, likes_cd}};
    p.hops = 3;
    p.relationship_list = relationship_list;
    return p;
  }

  static std::vector<std::uint32_t> rel_ids(const Value& list) {
    std::vector<std::uint32_t> out;
    for (const Value& v : list.as_list()) out.push_back(v.as_rel().id);
    return out;
  }

  testing::SocialGraph social;
  ParamMap params;
  std::uint32_t likes_ab = 0, likes_bc = 0, likes_cd = 0;
  InternedKey likes_key;
};

TEST_F(BoundValuesTest, ProjectedValuesWinOverNodeBindings) {
  CypherExecutor exec(social.graph, params);
  ResultRow row;
  row.bind_node("n", social.alice);
  row.bind_node("m", social.bob);
  row.bind_value("n", Value::int64(5));
  EXPECT_EQ(variable_value(exec, "n", row), Value::int64(5));
  const Value m = variable_value(exec, "m", row);
  ASSERT_TRUE(m.is_node());
  EXPECT_EQ(m.as_node().id, social.bob);
  ASSERT_FALSE(m.as_node().labels.empty());
  EXPECT_EQ(m.as_node().labels.front(), "Person");
  // A name that is not bound gives null instead of an error.
  EXPECT_EQ(variable_value(exec, "M", row), Value::null());  // names are case-sensitive
  EXPECT_EQ(variable_value(exec, "unbound", row), Value::null());
}

TEST_F(BoundValuesTest, DeletedNodeKeepsItsIndexOnly) {
  ResultRow row;
  row.bind_node("d", social.dave);
  // Removed after binding, so the row still holds an index with no node behind it. The value keeps
  // that index as its id but has no labels or properties.
  social.graph.backend.remove_node(social.dave);
  CypherExecutor exec(social.graph, params);
  const Value d = variable_value(exec, "d", row);
  ASSERT_TRUE(d.is_node());
  EXPECT_EQ(d.as_node().id, social.dave);
  EXPECT_TRUE(d.as_node().labels.empty());
  EXPECT_TRUE(d.as_node().properties->empty());
}

TEST_F(BoundValuesTest, RelationshipBindingsReadTheLiveRelationshipOnlyWhileCurrent) {
  ResultRow row;
  EdgeBinding binding{std::nullopt, social.alice, social.bob, likes_ab};
  row.bind_edge("r", binding);

  // Without identities every binding is current.
  CypherExecutor reader(social.graph, params);
  const Value live = variable_value(reader, "r", row);
  ASSERT_TRUE(live.is_relationship());
  EXPECT_EQ(live.as_rel().rel_type, "LIKES");
  EXPECT_EQ(*live.as_rel().properties->get("w"), Value::int64(1));

  // With identities, a binding without a stamp is detached: index and ends only.
  CypherExecutor writer(social.graph, params);
  writer.identities = RelationshipIdentity::for_new_statement();
  const Value detached = variable_value(writer, "r", row);
  ASSERT_TRUE(detached.is_relationship());
  EXPECT_EQ(detached.as_rel().id, likes_ab);
  EXPECT_EQ(detached.as_rel().start_id, social.alice);
  EXPECT_EQ(detached.as_rel().end_id, social.bob);
  EXPECT_EQ(detached.as_rel().rel_type, "");
  EXPECT_TRUE(detached.as_rel().properties->empty());

  // A current stamp reads the live relationship; once its slot moves on, it is detached.
  row.bind_edge("r", EdgeBinding{capture_relationship_incarnation(writer.identity(), likes_ab),
                                 social.alice, social.bob, likes_ab});
  EXPECT_EQ(variable_value(writer, "r", row).as_rel().rel_type, "LIKES");
  // The relationship is still in the graph; the row's stamp alone has become outdated, and that is
  // enough to hide the type name.
  writer.identities->advance_generation(likes_ab);
  EXPECT_EQ(variable_value(writer, "r", row).as_rel().rel_type, "");
}

TEST_F(BoundValuesTest, PathBindingsBecomePathsOrRelationshipLists) {
  CypherExecutor exec(social.graph, params);
  ResultRow row;
  row.bind_path("p", chain(false));
  row.bind_path("rs", chain(true));

  const Value p = variable_value(exec, "p", row);
  ASSERT_TRUE(p.is_path());
  // Three steps give four nodes, with the start node first.
  ASSERT_EQ(p.as_path().nodes.size(), 4u);
  ASSERT_EQ(p.as_path().rels.size(), 3u);
  EXPECT_EQ(p.as_path().nodes[0].id, social.alice);
  EXPECT_EQ(p.as_path().nodes[3].id, social.dave);
  EXPECT_EQ(p.as_path().rels[1].id, likes_bc);

  const Value rs = variable_value(exec, "rs", row);
  ASSERT_TRUE(rs.is_list());
  EXPECT_EQ(rel_ids(rs), (std::vector<std::uint32_t>{likes_ab, likes_bc, likes_cd}));
}

TEST_F(BoundValuesTest, DeletedElementsAreLeftOutOfPathsAndLists) {
  ResultRow row;
  row.bind_path("p", chain(false));
  row.bind_path("rs", chain(true));
  social.graph.backend.remove_edge(likes_bc);
  CypherExecutor exec(social.graph, params);
  EXPECT_EQ(rel_ids(variable_value(exec, "rs", row)),
            (std::vector<std::uint32_t>{likes_ab, likes_cd}));
  const Value p = variable_value(exec, "p", row);
  // Removing a relationship leaves its end nodes in the path, so the usual one more node than
  // relationships no longer holds: four nodes, two relationships.
  EXPECT_EQ(p.as_path().nodes.size(), 4u);
  EXPECT_EQ(p.as_path().rels.size(), 2u);
}

TEST_F(BoundValuesTest, StaleStepsBecomeDetachedRelationshipsWithTheirTypeName) {
  CypherExecutor exec(social.graph, params);
  exec.identities = RelationshipIdentity::for_new_statement();
  PathBinding path = chain(true);
  // Stamps for the first step only; the shorter vector leaves the others without a stamp.
  path.stamps = std::vector<std::optional<RelationshipIncarnation>>{
      capture_relationship_incarnation(exec.identity(), likes_ab)};

  // A step does not know where it starts, so the caller passes that node: the path's start for
  // step 0, and bob, where step 0 arrives, for step 1.
  const auto first = path_step_relationship(exec, path, 0, path.start);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->properties->get("w"), Value::int64(1));  // live

  const auto second = path_step_relationship(exec, path, 1, social.bob);
  ASSERT_TRUE(second.has_value());
  // The type name survives because the step carries its type key. An edge binding has no such key,
  // which is why a detached one reads as an empty type.
  EXPECT_EQ(second->rel_type, "LIKES");
  EXPECT_TRUE(second->properties->empty());
  EXPECT_EQ(second->start_id, social.bob);
  EXPECT_EQ(second->end_id, social.carol);

  // Index 3 is past the last of the three steps and gives no relationship.
  EXPECT_FALSE(path_step_relationship(exec, path, 3, social.dave).has_value());
}

TEST_F(BoundValuesTest, FieldsOfDatesAndDurations) {
  CypherExecutor exec(social.graph, params);
  const Value jan1 = Value::date_time(*Date::from_civil(2024, 1, 1));
  const Value dec31 = Value::date_time(*Date::from_civil(1969, 12, 31));
  const Value leap = Value::date_time(*Date::from_civil(2024, 12, 31));
  // Second 86398 plus half a second is 23:59:58.5, which is 1.5 seconds before the epoch. The
  // expected epochSeconds of -2 shows that the fraction is rounded down; cutting towards zero
  // would give -1.
  const Value at = Value::timestamp(*Date::from_civil(1969, 12, 31), 86398, 500'000'000);
  // A leap second is held as second 86399 with a full extra second of nanoseconds. Its second
  // field reads 60, while epochSeconds stays at 1704067199, one below the start of 2024.
  const Value leap_second = Value::timestamp(*Date::from_civil(2023, 12, 31), 86399, 1'000'000'000);
  struct Case {
    Value value;
    const char* field;
    Value want;
  };
  // Weekdays count from Monday as 1, and field names are case-sensitive. Durations read their
  // parts separately and cut towards zero: -90 minutes is -1 hour, 25 months is 2 years, and two
  // days contribute nothing to hours.
  const std::vector<Case> cases = {
      {jan1, "year", Value::int64(2024)},
      {jan1, "dayOfWeek", Value::int64(1)},
      {jan1, "dayOfYear", Value::int64(1)},
      {jan1, "epochSeconds", Value::int64(1704067200)},
      {jan1, "hour", Value::int64(0)},
      {jan1, "Year", Value::null()},
      {dec31, "epochSeconds", Value::int64(-86400)},
      {dec31, "dayOfWeek", Value::int64(3)},
      {leap, "dayOfYear", Value::int64(366)},
      {leap, "dayOfWeek", Value::int64(2)},
      // a date-time: its date's fields and its time of day
      {at, "year", Value::int64(1969)},
      {at, "month", Value::int64(12)},
      {at, "day", Value::int64(31)},
      {at, "dayOfWeek", Value::int64(3)},
      {at, "dayOfYear", Value::int64(365)},
      {at, "hour", Value::int64(23)},
      {at, "minute", Value::int64(59)},
      {at, "second", Value::int64(58)},
      {at, "epochSeconds", Value::int64(-2)},
      {at, "Hour", Value::null()},
      {leap_second, "second", Value::int64(60)},
      {leap_second, "epochSeconds", Value::int64(1704067199)},
      {Value::duration(0, 0, 90 * 60), "minutes", Value::int64(90)},
      {Value::duration(0, 0, 90 * 60), "hours", Value::int64(1)},
      {Value::duration(0, 0, -90 * 60), "hours", Value::int64(-1)},
      {Value::duration(0, 2, 0), "hours", Value::int64(0)},
      {Value::duration(25, 0, 0), "years", Value::int64(2)},
      {Value::duration(25, 0, 0), "months", Value::int64(25)},
      {Value::duration(1, 2, 3), "weeks", Value::null()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_field(exec, c.value, c.field), c.want) << debug_text(c.value) << "." << c.field;
  }
}

TEST_F(BoundValuesTest, FieldsOfTexts) {
  struct Case {
    const char* text;
    const char* field;
    Value want;
  };
  // A text with a time part still offers the date's month but not its hour, and dayOfYear is null
  // here although a real date value has it. A text in braces is read as a map, with leading blanks
  // and quoted or bare keys accepted.
  const std::vector<Case> cases = {
      {"2024-02-29", "year", Value::int64(2024)},
      {"2024-02-29", "day", Value::int64(29)},
      {"2024-02-29", "dayOfYear", Value::null()},
      {"2024-02-29T10:00:00", "month", Value::int64(2)},
      {"2024-02-29T10:00:00", "hour", Value::null()},
      {"2024/02/29", "year", Value::null()},
      {"2023-02-29", "year", Value::null()},       // no such day
      {"2024-02-29 ", "year", Value::null()},      // the whole text must be the date
      {"{name: 'Ann', age: 3}", "name", Value::string("Ann")},
      {"  {\"age\": 3}", "age", Value::int64(3)},
      {"{name: 'Ann'}", "other", Value::null()},
      {"plain", "name", Value::null()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temporal_field_of_text(c.text, c.field), c.want) << c.text << "." << c.field;
  }
}

TEST_F(BoundValuesTest, FieldsOfMapsNodesRelationshipsAndPoints) {
  CypherExecutor exec(social.graph, params);
  ResultRow row;
  row.bind_node("n", social.alice);
  row.bind_edge("r", EdgeBinding{std::nullopt, social.alice, social.bob, likes_ab});
  const Value node = variable_value(exec, "n", row);
  const Value rel = variable_value(exec, "r", row);
  const Value map = Value::map({PropEntry{"a", Value::int64(1)}});
  const Value point = Value::point(52.5, 13.4);
  struct Case {
    Value value;
    const char* field;
    Value want;
  };
  // A relationship's id is its graph index, but its ends give the id values of the nodes: alice is
  // 1 and bob is 2. A node reference is looked up in the graph, so index 999 gives null. For
  // points x is the longitude, 13.4, although the constructor takes latitude first.
  const std::vector<Case> cases = {
      {map, "a", Value::int64(1)},
      {map, "b", Value::null()},
      {node, "name", Value::string("Alice")},
      {node, "missing", Value::null()},
      {rel, "w", Value::int64(1)},
      {rel, "type", Value::string("LIKES")},
      {rel, "id", Value::int64(likes_ab)},
      {rel, "start_id", Value::int64(1)},  // the id value of the source node
      {rel, "end", Value::int64(2)},
      {Value::node_ref(social.bob), "name", Value::string("Bob")},
      {Value::node_ref(999), "name", Value::null()},
      {point, "x", Value::float64(13.4)},
      {point, "lat", Value::float64(52.5)},
      {point, "z", Value::null()},
      {Value::int64(5), "x", Value::null()},
      {Value::list({Value::int64(1)}), "x", Value::null()},
      {Value::timestamp(*Date::from_civil(2024, 1, 1), 0, 0), "x", Value::null()},
      {Value::null(), "x", Value::null()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_field(exec, c.value, c.field), c.want) << debug_text(c.value) << "." << c.field;
  }
}

TEST_F(BoundValuesTest, FieldAccessOnAComputedExpression) {
  CypherExecutor exec(social.graph, params);
  // The inner access yields the map {b: 'deep'}, and the outer one reads b from that result. No
  // variable is involved, so an empty row is enough.
  const Expression e = Expression::ExprPropertyAccess{
      eval_test::parse_expr("{a: {b: 'deep'}}"), "a"};
  const Expression outer = Expression::ExprPropertyAccess{e, "b"};
  EXPECT_EQ(exec.evaluate_expression(outer, ResultRow()), Value::string("deep"));
}

}  // namespace
}  // namespace tovlex::cypher
