/*
 * Parses Cypher text, lints it against a small hand-built graph and compares the resulting
 * warnings word for word. The fixture function supplies nodes, properties and edge directions, and
 * the tests add declared types, parent types or schema entries where a case needs them. Warnings
 * go through one helper that turns a lint report into strings, while the locked-schema test hands
 * the same report to a second check that throws. Expected lists are compared as whole vectors, so
 * an extra, missing or reordered warning fails a case just as a changed word does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/lints/schema_lints.h"
#include "engine/languages/cypher/planner/plan_cache.h"
#include "engine/languages/cypher/planner/schema_check/schema_error.h"
#include "engine/util/error.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher {
namespace {

using testing::FakePlanningGraph;

// These values go into declared_types below, and a property stored with kInteger is worded as
// "declared INTEGER" in the expected warnings. Each one is a separate bit, and no test here
// combines them.
constexpr std::uint8_t kString = 1;
constexpr std::uint8_t kInteger = 2;
constexpr std::uint8_t kDate = 4;

// Person and Company nodes; WORKS_AT edges stored Company -> Person only; KNOWS between people.
FakePlanningGraph lint_fixture_graph() {
  // The graph is returned by value, so a test can add declared types or parent types to its copy
  // without affecting the others.
  FakePlanningGraph g;
  // The property names decide which reads count as absent and which suggestions are possible:
  // 'agee' is close to 'age', while 'zip' is close to nothing here. The locked-schema message
  // prints them sorted (age, born, code, email), not in this order.
  g.with_type("Person", {"age", "code", "born", "email"});
  g.with_type("Company", {"founded", "label"});
  // The first set holds the source labels and the second the target labels, which is why the
  // warning says that the edges run Company → Person. Swapping the sets would turn each
  // reversed-arrow case below around.
  g.connections["WORKS_AT"] = {{"Company"}, {"Person"}};
  // EMPLOYS has the same direction as WORKS_AT, so a hop written as WORKS_AT|EMPLOYS from Person
  // to Company has no alternative that fits. That is the only way a hop with several types gets
  // the reversed-arrow warning.
  g.connections["EMPLOYS"] = {{"Company"}, {"Person"}};
  // KNOWS does link Person to Person, so adding it to a WORKS_AT hop between two people leaves one
  // type that can match, and the hop stays silent.
  g.connections["KNOWS"] = {{"Person"}, {"Person"}};
  return g;
}

// Parse, lint and conversion to text run in one step, with the lints' own order kept in the
// result. The parameters default to an empty map because only the property and comparison tests
// use a $name.
std::vector<std::string> lint_texts(const FakePlanningGraph& g, const std::string& text,
                                    const ParamMap& params = {}) {
  return plan_warnings_from_lints(lint_unknown_labels(parse_query(text), g, params));
}

// Shared by several cases because the message follows the direction of travel, not the way the
// pattern is written: (p)-[:WORKS_AT]->(c) and (c)<-[:WORKS_AT]-(p) both read as Person → Company.
const std::string kWorksAtReversed =
    "MATCH traverses 'WORKS_AT' as Person → Company, but every 'WORKS_AT' relationship runs "
    "Company → Person — this pattern matches no edges. Reverse the arrow?";

TEST(SchemaLintsTest, LabelsTypesAndArrows) {
  const FakePlanningGraph g = lint_fixture_graph();
  struct Case {
    const char* query;
    // An empty list is a real expectation: the query must give no warning at all.
    std::vector<std::string> want;
  };
  // The ending of an unknown-type warning depends on what can still match. KNOWZ alone returns no
  // rows, KNOWS|KNOWZ can still match through KNOWS, and KNOWZ*0..2 can still return its
  // zero-length path. Arrow warnings need a directed single hop, so the undirected and *1..2 forms
  // give none. In the EXISTS case the label warning comes before the one for LIKES, although LIKES
  // is written first.
  const Case cases[] = {
      {"MATCH (p:Persn) RETURN p",
       {"MATCH references unknown node label 'Persn' — the graph has no such type, so this "
        "pattern returns no rows. Did you mean 'Person'?"}},
      // One report per label, however often it is written; an alternative that exists is enough.
      {"MATCH (a:Zebra)-[:KNOWS]-(b:Zebra) RETURN a",
       {"MATCH references unknown node label 'Zebra' — the graph has no such type, so this "
        "pattern returns no rows."}},
      {"MATCH (n:Person|Zebra) RETURN n", {}},
      {"MATCH (a:Person)-[:KNOWS|KNOWZ]->(b:Person) RETURN a",
       {"MATCH references unknown relationship type 'KNOWZ' — the graph has no such edge type, so "
        "that branch matches no edges; the pattern can still return rows via 'KNOWS'. Did you mean "
        "'KNOWS'?"}},
      {"MATCH (a:Person)-[:KNOWZ*0..2]->(b) RETURN a",
       {"MATCH references unknown relationship type 'KNOWZ' — the graph has no such edge type, so "
        "no relationship matches; the pattern can still return its zero-length path. Did you mean "
        "'KNOWS'?"}},
      {"MATCH (a:Person)-[:KNOWZ]->(b) RETURN a",
       {"MATCH references unknown relationship type 'KNOWZ' — the graph has no such edge type, so "
        "this pattern returns no rows. Did you mean 'KNOWS'?"}},
      {"MATCH (p:Person)-[:WORKS_AT]->(c:Company) RETURN p", {kWorksAtReversed}},
      {"MATCH (c:Company)<-[:WORKS_AT]-(p:Person) RETURN p", {kWorksAtReversed}},
      // The type of a variable bound earlier counts.
      {"MATCH (p:Person) MATCH (p)-[:WORKS_AT]->(c:Company) RETURN p", {kWorksAtReversed}},
      {"MATCH (p:Person)-[:WORKS_AT]-(c:Company) RETURN p", {}},
      {"MATCH (p:Person)-[:WORKS_AT*1..2]->(c:Company) RETURN p", {}},
      {"MATCH (c:Company)-[:WORKS_AT]->(p:Person) RETURN p", {}},
      {"MATCH (p:Person)-[:WORKS_AT|EMPLOYS]->(c:Company) RETURN p",
       {"MATCH traverses 'WORKS_AT' or 'EMPLOYS' as Person → Company, but every one of them runs "
        "Company → Person — this pattern matches no edges. Reverse the arrow?"}},
      // One type with an edge in the written direction silences the hop.
      {"MATCH (p:Person)-[:WORKS_AT|KNOWS]->(c:Person) RETURN p", {}},
      // Patterns inside EXISTS and subqueries are scanned; CREATE and MERGE never are.
      {"MATCH (p:Person) WHERE EXISTS { MATCH (p)-[:LIKES]->(:Persn) } RETURN p",
       {"MATCH references unknown node label 'Persn' — the graph has no such type, so this "
        "pattern returns no rows. Did you mean 'Person'?",
        "MATCH references unknown relationship type 'LIKES' — the graph has no such edge type, so "
        "this pattern returns no rows."}},
      {"CALL { MATCH (a:Person) RETURN a UNION MATCH (a:Robot) RETURN a } RETURN a",
       {"MATCH references unknown node label 'Robot' — the graph has no such type, so this "
        "pattern returns no rows."}},
      {"CREATE (x:Robot)-[:BUILT]->(y:Robot)", {}},
      {"MERGE (x:Robot {id: 1})", {}},
  };
  for (const auto& c : cases) {
    // The query text is printed on failure because the cases share this one line, which alone
    // would not tell which of them failed.
    EXPECT_EQ(lint_texts(g, c.query), c.want) << c.query;
  }
}

// The query holds an unknown label, an unknown relationship type and an unknown property. With no
// types in the graph there is nothing to compare them with, so all three stay silent instead of
// each name being reported as unknown.
TEST(SchemaLintsTest, EmptyGraphGivesNoLints) {
  FakePlanningGraph g;
  EXPECT_TRUE(lint_texts(g, "MATCH (p:Persn)-[:X]->(q) RETURN p.nosuch").empty());
}

TEST(SchemaLintsTest, AbsentProperties) {
  const FakePlanningGraph g = lint_fixture_graph();
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  // The wording follows the clause that reads the property: a projection yields nulls, a WHERE
  // comparison keeps no row, and a sort does nothing. The agee case reads the property twice and
  // still expects one warning. Scope matters too: after WITH 1 AS x the old p is gone, so the
  // second p is only a Company and p.founded is fine.
  const Case cases[] = {
      {"MATCH (p:Person) RETURN p.nosuch",
       {"RETURN projects property 'nosuch' which no Person node has — every value will be null."}},
      {"MATCH (p:Person) WHERE p.agee IS NULL OR p.agee = 1 RETURN p",
       {"WHERE references property 'agee' which no Person node has — every Person node reads it "
        "as null, so a comparison with it keeps no row (and an IS NULL test holds for every "
        "row). Did you mean 'age'?"}},
      {"MATCH (p:Person) WITH p.zip AS z RETURN z",
       {"WITH projects property 'zip' which no Person node has — every value will be null."}},
      {"MATCH (p:Person) RETURN p ORDER BY p.rank",
       {"ORDER BY sorts on property 'rank' which no Person node has — every key is null, so the "
        "sort does nothing."}},
      {"MATCH (p:Person) RETURN toUpper(p.nick) + 'x'",
       {"RETURN projects property 'nick' which no Person node has — every value will be null."}},
      // Built-in keys, written properties and untyped variables are never reported.
      {"MATCH (p:Person) RETURN p.name, p.title, p.id, p.type", {}},
      {"MATCH (p:Person) SET p.nosuch = 1 RETURN p.nosuch", {}},
      {"MATCH (p:Person) SET p += {extra: 1} RETURN p.extra", {}},
      {"MATCH (p:Person) SET p = $m RETURN p.whatever", {}},
      {"MATCH (p:Person|Company) RETURN p.nosuch", {}},
      {"MATCH (p) RETURN p.nosuch", {}},
      // A WITH passes on what it projects as a variable, under its alias.
      {"MATCH (p:Person) WITH p AS q RETURN q.nosuch",
       {"RETURN projects property 'nosuch' which no Person node has — every value will be null."}},
      {"MATCH (p:Person) WITH count(*) AS p RETURN p.nosuch", {}},
      {"MATCH (p:Person) WITH 1 AS x MATCH (p:Company) RETURN p.founded", {}},
      // Each branch of a UNION reads its own variables.
      {"MATCH (n:Person) RETURN n.age AS v UNION MATCH (n:Company) RETURN n.age AS v",
       {"RETURN projects property 'age' which no Company node has — every value will be null."}},
  };
  for (const auto& c : cases) {
    ParamMap params;
    // The map bound to $m is empty, yet SET p = $m still silences p.whatever. The silence
    // therefore comes from the whole-map write itself, not from finding that key in the parameter.
    params["m"] = Value::map(std::vector<PropEntry>{});
    EXPECT_EQ(lint_texts(g, c.query, params), c.want) << c.query;
  }
  // A parent type's MATCH also finds its subtypes' nodes and their properties.
  FakePlanningGraph parent = lint_fixture_graph();
  // Marking Person as a parent type is the only change from the first case of the table, where the
  // same query gives a warning.
  parent.parent_types.insert("Person");
  EXPECT_TRUE(lint_texts(parent, "MATCH (p:Person) RETURN p.nosuch").empty());
}

// Property types come from two places, and the warning names which one was used: declared_types
// gives "declared INTEGER", while the field types of a schema entry give "schema-defined string".
// The operator then decides the stated effect: = filters rows out, <> matches every row that has
// the property, and < gives null.
TEST(SchemaLintsTest, CrossTypeComparisons) {
  FakePlanningGraph g = lint_fixture_graph();
  g.declared_types[{"Person", "age"}] = kInteger;
  g.declared_types[{"Person", "code"}] = kInteger;
  g.declared_types[{"Person", "email"}] = kString;
  // A date property compared with a string, and a string property compared with date(), both
  // expect no warning, so these two types are not treated as a mismatch.
  g.declared_types[{"Person", "born"}] = kDate;
  DeclaredNodeSchema company;
  // Company gets its types only from here. With founded as "int" the comparison with 1999 passes,
  // while label as "string" makes the comparison with 3 a warning.
  company.field_types = {{"founded", "int"}, {"label", "string"}};
  g.schema["Company"] = company;

  ParamMap params;
  params["secret"] = Value::string("hunter2");
  // An integer parameter fits Person.age, so n.age = $n is silent. It also counts as an INTEGER
  // member of a list, which keeps IN ['a', $n] silent where IN ['a', 'b'] is reported.
  params["n"] = Value::int64(5);
  // One character longer than the 40 that the warning keeps of a string literal, so the expected
  // text is 40 x's followed by an ellipsis.
  const std::string long41(41, 'x');

  struct Case {
    // Must own its text, unlike the const char* in the tests above: the long-literal query is
    // joined at run time, and a pointer into that temporary string would dangle.
    std::string query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"MATCH (n:Person) WHERE n.age = '42' RETURN n",
       {"WHERE compares Person.age (declared INTEGER) with a STRING literal '42' — cross-type "
        "values are never equal, so this filters out every row that has the property."}},
      {"MATCH (n:Person) WHERE '42' <> n.age RETURN n",
       {"WHERE compares Person.age (declared INTEGER) with a STRING literal '42' — this matches "
        "every row that has the property (cross-type values are never equal)."}},
      {"MATCH (n:Person) WHERE n.age < true RETURN n",
       {"WHERE compares Person.age (declared INTEGER) with a BOOLEAN literal true — a cross-type "
        "ordering comparison is null in openCypher, so this filters out every row."}},
      // A parameter is named with its type, never its value.
      {"MATCH (n:Person) WHERE n.age = $secret RETURN n",
       {"WHERE compares Person.age (declared INTEGER) with a STRING parameter $secret — "
        "cross-type values are never equal, so this filters out every row that has the "
        "property."}},
      {"MATCH (n:Person) WHERE n.age = $n RETURN n", {}},
      {"MATCH (n:Person) WHERE n.age = '" + long41 + "' RETURN n",
       {"WHERE compares Person.age (declared INTEGER) with a STRING literal '" +
        std::string(40, 'x') +
        "…' — cross-type values are never equal, so this filters out every row that has the "
        "property."}},
      {"MATCH (n:Person) WHERE n.born = '2024-01-01' AND n.email = date('2024-01-01') RETURN n",
       {}},
      {"MATCH (n:Person) WHERE n.code STARTS WITH 'A' RETURN n",
       {"WHERE applies STARTS WITH to Person.code (declared INTEGER) — string predicates only "
        "match STRING values, so this filters out every row."}},
      {"MATCH (n:Person) WHERE n.email STARTS WITH 'A' AND n.name STARTS WITH 'A' RETURN n", {}},
      {"MATCH (n:Person) WHERE n.age IN ['a', 'b'] RETURN n",
       {"WHERE tests Person.age (declared INTEGER) with IN against a list holding no INTEGER "
        "value — cross-type values are never equal, so this filters out every row."}},
      {"MATCH (n:Person) WHERE n.age IN ['a', 1] RETURN n", {}},
      {"MATCH (n:Person) WHERE n.age IN ['a', $n] RETURN n", {}},
      {"MATCH (n:Person), (c:Company) WHERE n.age = c.label RETURN n",
       {"WHERE compares Person.age (declared INTEGER) with Company.label (schema-defined string) "
        "— cross-type values are never equal, so this filters out every row that has both "
        "properties."}},
      {"MATCH (c:Company) WHERE c.label = 3 RETURN c",
       {"WHERE compares Company.label (schema-defined string) with a INTEGER literal 3 — "
        "cross-type values are never equal, so this filters out every row that has the "
        "property."}},
      {"MATCH (c:Company) WHERE c.founded = 1999 AND c.label = 'x' RETURN c", {}},
      // The same note twice is kept once.
      {"MATCH (n:Person) WHERE n.age = '1' OR n.age = '1' RETURN n",
       {"WHERE compares Person.age (declared INTEGER) with a STRING literal '1' — cross-type "
        "values are never equal, so this filters out every row that has the property."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lint_texts(g, c.query, params), c.want) << c.query;
  }
  // Only a declared type blocks under a locked schema.
  LintReport r = lint_unknown_labels(
      parse_query("MATCH (n:Person), (c:Company) WHERE c.label = 3 AND n.age = '1' RETURN n"), g,
      params);
  // Stops the test here if the count is wrong, since the next two lines index the vector. The
  // lints follow the order of the WHERE clause: index 0 is c.label = 3, typed by the schema entry,
  // and index 1 is n.age = '1', typed by declared_types.
  ASSERT_EQ(r.comparison_lints.size(), 2u);
  EXPECT_FALSE(r.comparison_lints[0].blocking);
  EXPECT_TRUE(r.comparison_lints[1].blocking);
}

// Returns the displayed text of the error, or an empty string when the check accepts the report.
// Only SchemaError is caught, so another kind of exception fails the calling test instead of
// passing for a refusal.
std::string locked_error(const FakePlanningGraph& g, const std::string& text) {
  try {
    check_locked_schema_lints(lint_unknown_labels(parse_query(text), g, {}), g);
  } catch (const SchemaError& e) {
    // This kind is expected for a blocking cross-type comparison as well as for an unknown
    // property, so the text is what tells the two apart.
    EXPECT_EQ(e.schema_kind(), SchemaErrorKind::UnknownProperty);
    return e.display();
  }
  return "";
}

TEST(SchemaLintsTest, LockedSchemaErrors) {
  FakePlanningGraph g = lint_fixture_graph();
  g.declared_types[{"Person", "age"}] = kInteger;
  DeclaredNodeSchema person;
  // nickname is on no node of the fixture, but being declared is enough to keep p.nickname from
  // raising an error. The "Valid properties" line in the first message still leaves it out.
  person.optional_fields = {"nickname"};
  g.schema["Person"] = person;
  // Both agee and zzz are unknown, but only agee is named: the check throws once, with the WHERE
  // property and not the one in RETURN.
  EXPECT_EQ(locked_error(g, "MATCH (p:Person) WHERE p.agee = 1 RETURN p.zzz"),
            "Schema error: Unknown property 'agee' on Person, referenced in WHERE. Did you mean "
            "'age'?\n  Valid properties: age, born, code, email\n  (the schema is locked — call "
            "unlock_schema() to make this a warning instead)");
  // A property the declared schema allows stays a warning; the blocking comparison is next.
  EXPECT_EQ(locked_error(g, "MATCH (p:Person) WHERE p.age = 'x' RETURN p.nickname"),
            "Schema error: WHERE compares Person.age (declared INTEGER) with a STRING literal 'x' "
            "— cross-type values are never equal, so this filters out every row that has the "
            "property.\n  (the schema is locked — call unlock_schema() to make this a warning "
            "instead)");
  // An unknown label alone does not raise an error here, even though linting gives a warning for
  // it. Refusing such labels under a locked schema is covered by the validate_query_semantics
  // tests.
  EXPECT_EQ(locked_error(g, "MATCH (p:Persn) RETURN p.nickname"), "");
}

}  // namespace
}  // namespace tovlex::cypher
