/*
 * Checks what `variable.property` yields when a query runs, from stored graph nodes and
 * relationships down to projected values. Most tests fill a ResultRow with bindings, build a
 * CypherExecutor over a small fixture graph and pass a table of expected reads to expect_reads.
 * The others call point_field, json_text_property and scan_column_value directly, and the last
 * runs a whole query through the same kind of reads. A read that has no answer is expected to give
 * null and not an error. Each test builds its own data, so the tests share no state and can run in
 * any order.
 */
#include "engine/languages/cypher/executor/expression/property_access.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../cypher_fixture.h"
#include "../read_fixture.h"
#include "engine/datatypes/prop_map.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace property_access_test {

using read_fixture::ReadGraph;

// Puts the type name before the display text, so values that print alike but differ in type
// compare unequal: an integer 2 does not pass for the text 2. It also makes a failed comparison
// readable.
std::string show(const Value& v) {
  return std::string(v.type_name()) + ":" + v.to_display_string();
}

// One read and its answer. Both names are borrowed pointers, so what they point to must outlive
// the Case; the tables here use string literals.
struct Case {
  const char* variable;
  const char* property;
  Value expected;
};

// Reads all cases from the same row and executor. The check is an EXPECT, so one wrong case does
// not hide the results of those after it.
void expect_reads(const CypherExecutor& exec, const ResultRow& row,
                  const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // The trace lasts for one turn of the loop and names the read, such as ann.age, in a failure
    // message.
    SCOPED_TRACE(std::string(c.variable) + "." + c.property);
    EXPECT_EQ(show(exec.evaluate_property_access(c.variable, c.property, row)),
              show(c.expected));
  }
}

// Nodes are bound by index and read from the graph. A stored property wins over the type name:
// bee.type gives vip, while ann.type falls back to Person.
TEST(PropertyAccess, BoundNodes) {
  ReadGraph f;
  ResultRow row;
  row.bind_node("ann", f.ann);
  row.bind_node("bee", f.bee);
  row.bind_node("pet", f.pet);
  row.bind_node("oslo", f.oslo);
  row.bind_node("berlin", f.berlin);
  row.bind_node("txt", f.text_lon);
  // Three kinds of absence must all read as null: a deleted node, an index no node has, and a
  // variable such as nobody that the row never binds.
  row.bind_node("gone", f.deleted_node);
  row.bind_node("far", 100000);
  const ParamMap params;
  CypherExecutor exec(f.g, params);
  expect_reads(exec, row,
               {
                   // A type's id and title aliases read the built-ins; other types' nodes read
                   // their stored property of that name.
                   {"ann", "person_id", Value::string("p-ann")},
                   {"ann", "full_name", Value::string("Ann")},
                   {"pet", "person_id", Value::null()},
                   {"ann", "age", Value::int64(30)},
                   {"ann", "type", Value::string("Person")},
                   {"bee", "type", Value::string("vip")},
                   {"bee", "name", Value::string("Beatrice")},
                   {"ann", "name", Value::string("Ann")},
                   {"ann", "missing", Value::null()},
                   {"oslo", "id", Value::string("c0")},
                   {"oslo", "name", Value::string("Oslo")},
                   {"berlin", "location", Value::point(52.5, 13.4)},
                   // A numeric text is no coordinate.
                   {"txt", "location", Value::null()},
                   {"gone", "id", Value::null()},
                   {"far", "title", Value::null()},
                   {"nobody", "id", Value::null()},
               });
}

// With no aliases set up, id and title are read under their own names, and label gives the node's
// type name. A property the node lacks, such as Dave's age, is null.
TEST(PropertyAccess, GraphWithoutAliasesReadsBuiltIns) {
  testing::SocialGraph s;
  // The stored title and the built-in title differ on purpose, so the text that comes back shows
  // which of the two was read.
  const std::uint32_t doc = testing::add_node(
      s.graph, "Doc", Value::int64(9), {{"title", Value::string("stored title")}},
      Value::string("Real title"));
  ResultRow row;
  row.bind_node("a", s.alice);
  row.bind_node("d", s.dave);
  row.bind_node("doc", doc);
  const ParamMap params;
  CypherExecutor exec(s.graph, params);
  expect_reads(exec, row,
               {
                   {"a", "id", Value::int64(1)},
                   {"a", "title", Value::string("Alice")},
                   {"a", "age", Value::int64(30)},
                   {"a", "label", Value::string("Person")},
                   {"d", "age", Value::null()},
                   // The built-in title wins over a stored property named title.
                   {"doc", "title", Value::string("Real title")},
               });
}

TEST(PropertyAccess, BindingKindsAreSearchedNodeFirst) {
  testing::SocialGraph s;
  ResultRow row;
  // The same name is bound as a value and as a node. A plain text has no name field, so the
  // expected Bob can only come from the node.
  row.bind_value("x", Value::string("projected"));
  row.bind_node("x", s.bob);
  PathBinding path;
  // The hop count agrees with the two default steps below. Both p.length and p.hops are expected
  // to return it as 2.
  path.hops = 2;
  path.steps = {PathStep{}, PathStep{}};
  row.bind_path("p", path);
  // A copy of the path that differs only in its flag, so a null rs.length beside a p.length of 2
  // is due to relationship_list alone.
  PathBinding rels = path;
  rels.relationship_list = true;
  row.bind_path("rs", rels);
  row.bind_path("y", path);
  row.bind_value("y", Value::int64(7));
  const ParamMap params;
  CypherExecutor exec(s.graph, params);
  expect_reads(exec, row,
               {
                   {"x", "name", Value::string("Bob")},
                   {"p", "length", Value::int64(2)},
                   {"p", "hops", Value::int64(2)},
                   {"p", "name", Value::null()},
                   // The relationship list of a variable-length pattern has no fields.
                   {"rs", "length", Value::null()},
                   // A path binding hides a projected value of the same name.
                   {"y", "anything", Value::null()},
               });
}

// A relationship answers with its stored properties and with built-in fields such as id, type and
// its ends. Its id is the relationship's index in the graph, while k.end gives 7, the id of the
// node bee.
TEST(PropertyAccess, BoundRelationships) {
  ReadGraph f;
  ResultRow row;
  // These bindings carry no incarnation stamp, and this test never sets exec.identities, so k
  // still reads its stored values. The next test covers the same unstamped binding after the
  // relationship's generation has moved on.
  row.bind_edge("k", EdgeBinding{std::nullopt, f.ann, f.bee, f.knows});
  row.bind_edge("n", EdgeBinding{std::nullopt, f.bee, f.ann, f.nulls});
  row.bind_edge("g", EdgeBinding{std::nullopt, f.bee, f.bee, f.gone});
  const ParamMap params;
  CypherExecutor exec(f.g, params);
  expect_reads(exec, row,
               {
                   {"k", "weight", Value::float64(2.5)},
                   {"k", "git_sha", Value::string("abc")},
                   {"k", "id", Value::int64(f.knows)},
                   {"k", "type", Value::string("KNOWS")},
                   {"k", "connection_type", Value::string("KNOWS")},
                   // End nodes answer with their ids, not their indices.
                   {"k", "start_id", Value::string("p-ann")},
                   {"k", "end", Value::int64(7)},
                   {"k", "missing", Value::null()},
                   // A stored null does not hide the built-in field of the same name.
                   {"n", "type", Value::string("KNOWS")},
                   {"n", "weight", Value::null()},
                   // A removed relationship reads as null.
                   {"g", "id", Value::null()},
               });
}

// A binding keeps an index, and an index alone cannot tell a relationship from a later one in the
// same place. The stamp taken at binding time makes the difference visible.
TEST(PropertyAccess, ReplacedRelationshipReadsNull) {
  ReadGraph f;
  const ParamMap params;
  CypherExecutor exec(f.g, params);
  // Must come before the bindings below, because their stamps are taken from exec.identity().
  exec.identities = RelationshipIdentity::for_new_statement();
  ResultRow row;
  row.bind_edge("current", EdgeBinding{capture_relationship_incarnation(exec.identity(), f.lives),
                                       f.ann, f.oslo, f.lives});
  row.bind_edge("stale", EdgeBinding{capture_relationship_incarnation(exec.identity(), f.knows),
                                     f.ann, f.bee, f.knows});
  row.bind_edge("unstamped", EdgeBinding{std::nullopt, f.ann, f.bee, f.knows});
  // Must follow the captures: a stamp taken after this call would match the new generation, and
  // stale would read as live. Only f.knows advances, so current, which is bound to f.lives, still
  // reads its note.
  exec.identities->advance_generation(f.knows);
  expect_reads(exec, row,
               {
                   {"current", "note", Value::string("near the fjord")},
                   {"stale", "id", Value::null()},
                   {"stale", "weight", Value::null()},
                   {"unstamped", "weight", Value::null()},
               });
}

// Covers values that a projection has put in the row, where the kind of value decides which fields
// exist. Scalars, lists and null have none, so a read on them gives null.
TEST(PropertyAccess, ProjectedValues) {
  ReadGraph f;
  // The ends are given as node indices, so the expected start_id p-ann and end_id 7 have to be
  // looked up in the graph. The null stored under type must give way to the relationship's own
  // type, KNOWS.
  const RelValue rel(f.knows, f.ann, f.bee, "KNOWS",
                     PropMap::from_entries({{"weight", Value::float64(2.5)},
                                            {"type", Value::null()}}));
  // This node carries its own properties, without a title. That is why node.full_name is null here
  // although the bound node ann answers Ann: the read stays within the value. The alias person_id
  // leads to id, which the map does hold.
  NodeValue person(f.ann, {"Person"},
                   PropMap::from_entries({{"id", Value::string("p-ann")}, {"age", Value::int64(30)}}));
  ResultRow row;
  row.bind_value("m", Value::map({{"a", Value::int64(1)}}));
  row.bind_value("node", Value::node(person));
  // A reference holds just an index, so its fields come from the graph, and a reference to a
  // deleted node reads as null.
  row.bind_value("ref", Value::node_ref(f.ann));
  row.bind_value("vacant", Value::node_ref(f.deleted_node));
  row.bind_value("rel", Value::relationship(rel));
  // A leap day, so dayOfYear is 31 + 29 = 60. The optional is dereferenced unchecked, so the date
  // given here has to be a valid one.
  row.bind_value("date", Value::date_time(*Date::from_civil(2024, 2, 29)));
  // The arguments are months, days and seconds. Each unit is a total within its own part, not a
  // remainder: 3725 seconds give 1 hour, 62 minutes and 3725 seconds, and 1 month gives 0 years.
  row.bind_value("dur", Value::duration(1, 2, 3725));
  // Division drops the fraction toward zero: -90 / 60 gives -1 minute, where rounding down would
  // give -2.
  row.bind_value("neg", Value::duration(0, 0, -90));
  // Latitude comes first in the call, yet x is the longitude, so pt.x is 13.4 and pt.latitude is
  // 52.5.
  row.bind_value("pt", Value::point(52.5, 13.4));
  // The leading spaces are deliberate: text counts as a map even when blanks come before its
  // opening brace.
  row.bind_value("map_text", Value::string("  {name: 'Ann', age: 3}"));
  row.bind_value("text", Value::string("plain"));
  row.bind_value("five", Value::int64(5));
  row.bind_value("list", Value::list({Value::int64(1)}));
  row.bind_value("nothing", Value::null());
  const ParamMap params;
  CypherExecutor exec(f.g, params);
  expect_reads(
      exec, row,
      {
          {"m", "a", Value::int64(1)},
          {"m", "b", Value::null()},
          {"node", "age", Value::int64(30)},
          // The first label's alias, searched again under the built-in name.
          {"node", "person_id", Value::string("p-ann")},
          {"node", "full_name", Value::null()},
          {"ref", "person_id", Value::string("p-ann")},
          {"ref", "type", Value::string("Person")},
          {"vacant", "id", Value::null()},
          {"rel", "weight", Value::float64(2.5)},
          {"rel", "start_id", Value::string("p-ann")},
          {"rel", "end_id", Value::int64(7)},
          {"rel", "id", Value::int64(f.knows)},
          {"rel", "type", Value::string("KNOWS")},
          {"rel", "other", Value::null()},
          {"date", "year", Value::int64(2024)},
          {"date", "month", Value::int64(2)},
          {"date", "day", Value::int64(29)},
          // A date has the fields of a computed date: its time of day is midnight.
          {"date", "hour", Value::int64(0)},
          {"date", "dayOfYear", Value::int64(60)},
          {"date", "week", Value::null()},
          {"dur", "years", Value::int64(0)},
          {"dur", "months", Value::int64(1)},
          {"dur", "days", Value::int64(2)},
          {"dur", "hours", Value::int64(1)},
          {"dur", "minutes", Value::int64(62)},
          {"dur", "seconds", Value::int64(3725)},
          {"dur", "weeks", Value::null()},
          {"neg", "minutes", Value::int64(-1)},
          {"pt", "x", Value::float64(13.4)},
          {"pt", "lng", Value::float64(13.4)},
          {"pt", "latitude", Value::float64(52.5)},
          {"pt", "z", Value::null()},
          {"map_text", "name", Value::string("Ann")},
          {"map_text", "age", Value::int64(3)},
          // A field that does not apply is null, never the value itself.
          {"map_text", "other", Value::null()},
          {"text", "name", Value::null()},
          {"five", "anything", Value::null()},
          {"list", "size", Value::null()},
          {"nothing", "x", Value::null()},
      });
}

TEST(PropertyAccess, PointField) {
  // The coordinates differ in size and sign, so a mix-up of latitude and longitude cannot go
  // unnoticed.
  const Value pt = Value::point(1.5, -2.5);
  struct Field {
    Value value;
    const char* name;
    Value expected;
  };
  // Field names are case-sensitive, so X and Latitude give null. Only a real point answers: text
  // that looks like one and a map with an x entry both give null.
  const Field fields[] = {
      {pt, "x", Value::float64(-2.5)},        {pt, "lon", Value::float64(-2.5)},
      {pt, "long", Value::float64(-2.5)},     {pt, "longitude", Value::float64(-2.5)},
      {pt, "y", Value::float64(1.5)},         {pt, "lat", Value::float64(1.5)},
      {pt, "X", Value::null()},               {pt, "Latitude", Value::null()},
      {Value::string("POINT (1 2)"), "x", Value::null()},
      {Value::map({{"x", Value::int64(1)}}), "x", Value::null()},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(show(point_field(f.value, f.name)), show(f.expected));
  }
}

// Looks up one key in text written like a map. With duplicate keys the first entry wins, so {a: 1,
// a: 2} gives 1 for a.
TEST(PropertyAccess, MapLikeText) {
  struct Text {
    const char* text;
    const char* key;
    // An empty optional means that no entry was found, while a null value means the entry exists
    // but holds null or nothing, as in {a: }. The two must stay distinct.
    std::optional<Value> expected;
  };
  const Text cases[] = {
      {"{name: 'Ann', age: 3}", "name", Value::string("Ann")},
      {" { name : 'Ann' , age : 3 } ", "age", Value::int64(3)},
      {R"({"name": "Ann", "tags": ["a", "b"]})", "name", Value::string("Ann")},
      // Commas and colons inside quotes and brackets belong to their entry.
      {"{note: 'a, b: c', n: 1}", "n", Value::int64(1)},
      {"{note: 'a, b: c', n: 1}", "note", Value::string("a, b: c")},
      {"{'a:b': 1, c: 2}", "a:b", Value::int64(1)},
      {"{list: [1, 2], n: {x: 1}, k: 3}", "k", Value::int64(3)},
      {R"({"q": "it\"s", k: true})", "k", Value::boolean(true)},
      // An escaped quote does not end the quoted key, so its colon is not the separator.
      {R"({'it\'s:x': 1})", "it's:x", Value::int64(1)},
      {"{a: 1, a: 2}", "a", Value::int64(1)},
      {"{a: null}", "a", Value::null()},
      {"{a: }", "a", Value::null()},
      // No such key, nothing between the braces, no braces.
      {"{a: 1}", "b", std::nullopt},
      {"{a: 1}", "A", std::nullopt},
      {"{ }", "a", std::nullopt},
      {"{}", "a", std::nullopt},
      {"name: 'Ann'", "name", std::nullopt},
      {"{name: 'Ann'", "name", std::nullopt},
      {"{", "a", std::nullopt},
      // An entry without a key ends the search, even when a later entry holds the key.
      {"{a: 1, broken, b: 2}", "b", std::nullopt},
      {"{a: 1, broken, b: 2}", "a", Value::int64(1)},
      // Keys are compared as text: a numeric key never equals a name.
      {"{1: 'one'}", "1", std::nullopt},
  };
  for (const Text& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ." + c.key);
    const std::optional<Value> got = json_text_property(c.text, c.key);
    // This has to be an ASSERT: the comparison below dereferences both optionals after testing
    // only got, so going on after a mismatch could read an empty one.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(show(*got), show(*c.expected));
    }
  }
}

// Reads a column straight from a node view, with the kind of source already chosen. The answers
// for ann, bee and oslo match those of evaluate_property_access in BoundNodes.
TEST(PropertyAccess, ScanColumnValue) {
  ReadGraph f;
  const InternedKey pop = InternedKey::from_name("pop");
  const InternedKey type_key = InternedKey::from_name("type");
  const InternedKey name_key = InternedKey::from_name("name");
  // Passed with the Id and Title kinds to show that they ignore the key. With the Property kind
  // the same key finds nothing and gives null.
  const InternedKey absent = InternedKey::from_name("absent");
  struct Scan {
    std::uint32_t node;
    ColumnSourceKind kind;
    InternedKey key;
    // The type name handed in is the fallback for the Type kind: Ann gets Person from it, while
    // Bee's stored vip wins.
    const char* type_name;
    Value expected;
  };
  const Scan cases[] = {
      {f.oslo, ColumnSourceKind::Id, absent, "City", Value::string("c0")},
      {f.oslo, ColumnSourceKind::Title, absent, "City", Value::string("Oslo")},
      {f.oslo, ColumnSourceKind::Property, pop, "City", Value::int64(700000)},
      {f.oslo, ColumnSourceKind::Property, absent, "City", Value::null()},
      {f.oslo, ColumnSourceKind::Name, name_key, "City", Value::string("Oslo")},
      {f.untitled_city, ColumnSourceKind::Name, name_key, "City", Value::null()},
      {f.oslo, ColumnSourceKind::Type, type_key, "City", Value::string("City")},
      {f.ann, ColumnSourceKind::Id, absent, "Person", Value::string("p-ann")},
      {f.bee, ColumnSourceKind::Name, name_key, "Person", Value::string("Beatrice")},
      {f.ann, ColumnSourceKind::Name, name_key, "Person", Value::string("Ann")},
      {f.bee, ColumnSourceKind::Type, type_key, "Person", Value::string("vip")},
      {f.ann, ColumnSourceKind::Type, type_key, "Person", Value::string("Person")},
  };
  for (const Scan& c : cases) {
    // The kind is cast because std::to_string takes numbers; the trace shows it as its
    // enumerator's value.
    SCOPED_TRACE(std::to_string(c.node) + " kind " + std::to_string(static_cast<int>(c.kind)));
    EXPECT_EQ(show(scan_column_value(c.kind, c.key, f.view(c.node), c.type_name)),
              show(c.expected));
  }
}

// Runs node and relationship reads through parsing, filtering, projection and sorting. Alice knows
// Bob since 2010 and Carol since 2020, and k.start_id gives her id, 1, in both rows.
TEST(PropertyAccess, ReturnEndToEnd) {
  testing::SocialGraph s;
  const QueryResult result =
      testing::run_read(s.graph,
                        "MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.name = 'Alice' "
                        "RETURN b.name AS name, k.since AS since, k.start_id AS from, "
                        "b.type AS type ORDER BY since");
  ASSERT_EQ(result.rows.size(), 2u);
  // ORDER BY since fixes the row order, so the rows can be compared as a whole. This comparison
  // uses the equality of Value itself and not the text from show.
  const std::vector<std::vector<Value>> expected = {
      {Value::string("Bob"), Value::int64(2010), Value::int64(1), Value::string("Person")},
      {Value::string("Carol"), Value::int64(2020), Value::int64(1), Value::string("Person")},
  };
  EXPECT_EQ(result.rows, expected);
}

}  // namespace
}  // namespace tovlex::cypher
