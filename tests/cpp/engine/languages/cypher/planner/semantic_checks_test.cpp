// Statements that planning must refuse, with their exact messages, and near misses that must pass.
#include <gtest/gtest.h>

#include <string>

#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/schema_check/node_type_checks.h"
#include "engine/languages/cypher/planner/schema_check/schema_error.h"
#include "engine/languages/cypher/planner/schema_check/scope_checks.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher {
namespace semantic_checks_test {

using testing::FakePlanningGraph;

// "" when the statement passes; else the kind number and the message of the refusal.
std::string check(const std::string& text, const PlanningGraphView& graph) {
  // Parsing stays outside the try block, so a syntax error cannot be mistaken for a refusal by the
  // semantic checks and returned as a result.
  CypherQuery q = parse_query(text);
  try {
    validate_query_semantics(q, graph);
  } catch (const EngineError& e) {
    // The kind may be absent, in which case the result starts with -1 and matches no expected
    // string in the tables. An undefined m gives kind 2 and so "2:Undefined variable 'm'". The
    // prefix is the enum's numeric value, so renumbering SchemaErrorKind would break the expected
    // strings even with unchanged messages.
    auto kind = schema_error_kind(e);
    // A non-fatal expectation, so the function can still return its string and the caller's
    // comparison shows the message as well.
    EXPECT_EQ(e.kind(), ErrorKind::Schema) << text;
    return std::to_string(kind ? static_cast<int>(*kind) : -1) + ":" + e.message();
  }
  return "";
}

// Used by the node type tests, which need a graph that knows some types. The scope tests use an
// empty graph instead.
FakePlanningGraph people_graph() {
  FakePlanningGraph g;
  // Messages list these names sorted, as "age, name". Keys such as id, title and type are missing
  // here and still pass in a pattern map, so the check accepts them without their being
  // registered.
  g.with_type("Person", {"name", "age"});
  g.with_type("Company", {"name", "founded"});
  // A type without any known properties: {anything: 1} on it must pass, because there is no list
  // to check the key against.
  g.with_type("Empty", {});
  return g;
}

// Shared by the scope, node type and locked-schema tables. Plain pointers are enough because each
// entry is a string literal, which lives as long as the program.
struct Case {
  const char* text;
  const char* expected;  // "" = passes
};

// Kinds: 0 UnknownProperty, 1 UnknownNodeType, 2 UndefinedVariable.
const Case kScopeCases[] = {
    {"MATCH (n) RETURN m", "2:Undefined variable 'm'"},
    {"WITH 1 AS x MATCH (n) RETURN n, x", ""},
    {"MATCH (a) WITH a.name AS name RETURN a", "2:Undefined variable 'a'"},
    {"MATCH (a) WITH *, a.name AS name RETURN a, name", ""},
    {"MATCH (n) RETURN n.name AS name ORDER BY n.age", ""},
    {"MATCH (n) RETURN n.name AS name ORDER BY name", ""},
    {"MATCH (n)-->(m) RETURN n.name AS name, count(m) AS c ORDER BY m.age",
     "2:ORDER BY cannot use 'm' after an aggregating RETURN: 'm' is not part of the grouping "
     "keys, so it has no single value per group. Add the sort key to the RETURN list (e.g. "
     "`RETURN ..., m.<property> AS sort_key ORDER BY sort_key`), or order by a projected column "
     "(name, c)."},
    {"MATCH (n)-->(m) RETURN n.name AS name, count(m) AS c ORDER BY n.age", ""},
    {"MATCH (n) RETURN count(*) AS c ORDER BY count(*)",
     "2:ORDER BY 'count(*)' cannot be resolved after an aggregating RETURN because that aggregate "
     "is projected as 'c'. Order by the alias instead (`ORDER BY c`)."},
    {"MATCH (n) RETURN count(*) ORDER BY count(*)", ""},
    {"MATCH (n) RETURN count(*) ORDER BY sum(n.age)",
     "2:ORDER BY cannot compute the aggregate 'sum(n.age)' after an aggregating RETURN. Project it "
     "first (e.g. `RETURN ..., sum(n.age) AS sort_key ORDER BY sort_key`)."},
    {"MATCH (n) RETURN n.name AS k, count(*) AS c ORDER BY sum(n.age)",
     "2:ORDER BY cannot compute the aggregate 'sum(n.age)' after an aggregating RETURN. Project it "
     "first (e.g. `RETURN ..., sum(n.age) AS sort_key ORDER BY sort_key`), or order by a "
     "projected column (k, c)."},
    {"MATCH (n)-->(m) RETURN *, count(*) ORDER BY m.age", ""},
    // The aggregate context ends at the first clause other than ORDER BY, SKIP, LIMIT.
    {"MATCH (n) RETURN count(*) AS c SKIP 1 ORDER BY n.age",
     "2:ORDER BY cannot use 'n' after an aggregating RETURN: 'n' is not part of the grouping "
     "keys, so it has no single value per group. Add the sort key to the RETURN list (e.g. "
     "`RETURN ..., n.<property> AS sort_key ORDER BY sort_key`), or order by a projected column "
     "(c)."},
    {"MATCH (x) CALL (x) { UNWIND [1] AS x RETURN x AS y } RETURN y",
     "2:Variable `x` is imported by a CALL scope clause and cannot be redeclared inside the "
     "subquery"},
    {"MATCH (x) CALL (x) { WITH x RETURN x.name AS y } RETURN y", ""},
    {"MATCH (x) CALL (x) { WITH x.name AS x RETURN x AS y } RETURN y",
     "2:Variable `x` is imported by a CALL scope clause and cannot be redeclared inside the "
     "subquery"},
    {"MATCH (x) CALL (y) { RETURN 1 AS z } RETURN z", "2:Undefined variable 'y'"},
    {"MATCH (n) CALL { RETURN 1 AS n } RETURN n",
     "2:CALL { } subquery returns a column `n` that already exists in the outer scope; rename the "
     "subquery's RETURN alias"},
    {"MATCH (n) CALL { WITH n RETURN n.name AS k } RETURN n, k", ""},
    {"MATCH (n) CALL { WITH n MATCH (n)-->(m) RETURN m UNION WITH n RETURN n AS m } RETURN m", ""},
    {"MATCH (n) CALL db.labels() YIELD label AS n RETURN n",
     "2:CALL procedure YIELD column `n` already exists in the outer scope; rename it with YIELD "
     "... AS ..."},
    {"MATCH (label) CALL db.labels() YIELD label RETURN label",
     "2:CALL procedure YIELD column `label` already exists in the outer scope; rename it with "
     "YIELD ... AS ..."},
    {"FOREACH (x IN [1,2] | CREATE (:T {v: x}))", ""},
    {"FOREACH (x IN [1,2] | CREATE (:T {v: x})) RETURN x", "2:Undefined variable 'x'"},
    {"MATCH (a) RETURN a UNION RETURN a", "2:Undefined variable 'a'"},
    {"MATCH (n) RETURN [x IN n.list WHERE x > 1 | x * 2] AS xs", ""},
    {"MATCH (n) RETURN [x IN n.list WHERE y > 1] AS xs", "2:Undefined variable 'y'"},
    {"RETURN reduce(acc = 0, v IN [1, 2] | acc + v) AS s", ""},
    {"MATCH (n) WHERE EXISTS { (n)-->(m) WHERE m.age > 3 } RETURN n", ""},
    {"MATCH (n) WHERE EXISTS { (n)-->(m) WHERE k.age > 3 } RETURN n", "2:Undefined variable 'k'"},
    {"MATCH (n) WHERE n:Person RETURN n", ""},
    {"MATCH (n) WHERE q:Person RETURN n", "2:Undefined variable 'q'"},
    {"MATCH (n) SET m.x = 1", "2:Undefined variable 'm'"},
    {"MATCH (n) SET n.x = m.y", "2:Undefined variable 'm'"},
    {"MATCH (n) REMOVE m.x", "2:Undefined variable 'm'"},
    {"MATCH (n) DELETE m", "2:Undefined variable 'm'"},
    {"CREATE (a:T {v: b.x})", "2:Undefined variable 'b'"},
    {"MERGE (a:T {v: 1}) ON CREATE SET a.w = 2 ON MATCH SET b.w = 3", "2:Undefined variable 'b'"},
    {"UNWIND [1, 2] AS i RETURN i", ""},
    {"UNWIND xs AS i RETURN i", "2:Undefined variable 'xs'"},
    {"MATCH (n) RETURN n.name AS k, count(*) AS c HAVING c > 1", ""},
    {"MATCH (n) WITH n.age AS a WHERE n.name = 'x' RETURN a", "2:Undefined variable 'n'"},
    {"MATCH (n) RETURN n {.name, other: m.x} AS p", "2:Undefined variable 'm'"},
    {"MATCH p = (n)-->(m) RETURN p", ""},
    // An OVER clause may name a window item of its own clause, but no other item of it.
    {"UNWIND [1] AS k RETURN k, row_number() OVER (ORDER BY k) AS a, "
     "rank() OVER (ORDER BY a DESC) AS b", ""},
    {"UNWIND [1] AS k WITH row_number() OVER (ORDER BY b) AS a, "
     "rank() OVER (PARTITION BY a ORDER BY k) AS b RETURN a, b", ""},
    {"UNWIND [1] AS k RETURN k AS z, row_number() OVER (ORDER BY z) AS a",
     "2:Undefined variable 'z'"},
    {"UNWIND [1] AS k RETURN row_number() OVER (ORDER BY k) AS a, a + 1 AS b",
     "2:Undefined variable 'a'"},
};

TEST(SemanticChecksTest, ScopeRefusalsAndPasses) {
  // With no types known, the label and property checks have nothing to refuse, so labels like T
  // and Person in these statements cannot hide or replace a scope error.
  FakePlanningGraph empty;
  for (const auto& c : kScopeCases) {
    EXPECT_EQ(check(c.text, empty), c.expected) << c.text;
  }
}

// These run with the schema unlocked, so unknown labels pass while unknown keys on a known type
// are refused. For Person|Company a key passes if one alternative has it, as with founded; if none
// has it, as with salary, the message names Person, the first alternative. A suggestion needs a
// close name: nme and nam lead to name, salary and nick to none. The MERGE case adds a paragraph
// about the null value after the usual message.
const Case kNodeTypeCases[] = {
    {"MATCH (n:Nonexistent) RETURN n", ""},  // unlocked: left to the lints
    {"MATCH (n:Person {nme: 'x'}) RETURN n",
     "0:Unknown property 'nme' on Person. Did you mean 'name'?\n  Valid properties: age, name"
     "\n  A pattern map names only properties some Person node has or the schema declares: to add 'nme', SET it first (MATCH (n:Person) … SET n.nme = …) or declare it in the schema."},
    {"MATCH (n:Person {salary: 1}) RETURN n",
     "0:Unknown property 'salary' on Person.\n  Valid properties: age, name"
     "\n  A pattern map names only properties some Person node has or the schema declares: to add 'salary', SET it first (MATCH (n:Person) … SET n.salary = …) or declare it in the schema."},
    {"MATCH (n:Person {id: 1}) RETURN n", ""},
    {"MATCH (n:Person {title: 'x'}) RETURN n", ""},
    {"MATCH (n:Person {name: 'x'}) RETURN n", ""},
    {"MATCH (n:Person {type: 'x'}) RETURN n", ""},
    {"MATCH (n:Empty {anything: 1}) RETURN n", ""},
    {"MATCH (n:Unknown {anything: 1}) RETURN n", ""},
    {"MATCH (n {anything: 1}) RETURN n", ""},
    {"MATCH (n:Person {nickname: 'x'}) RETURN n", ""},  // declared by the schema
    {"CREATE (:Person {nick: 'x'})", "0:Unknown property 'nick' on Person.\n  Valid properties: age, name"
     "\n  A pattern map names only properties some Person node has or the schema declares: to add 'nick', SET it first (MATCH (n:Person) … SET n.nick = …) or declare it in the schema."},
    {"CREATE (:Person {nam: 'x'})",
     "0:Unknown property 'nam' on Person. Did you mean 'name'?\n  Valid properties: age, name"
     "\n  A pattern map names only properties some Person node has or the schema declares: to add 'nam', SET it first (MATCH (n:Person) … SET n.nam = …) or declare it in the schema."},
    {"CREATE (:Person {nickname: 'x'})", ""},
    {"CREATE (:NewType {anything: 1})", ""},
    {"MERGE (n:Person {salary: null})",
     "0:Unknown property 'salary' on Person.\n  Valid properties: age, name"
     "\n  A pattern map names only properties some Person node has or the schema declares: to add 'salary', SET it first (MATCH (n:Person) … SET n.salary = …) or declare it in the schema.\n  The value supplied "
     "for 'salary' was null. If this key came from a data row rather than a typo, MERGE cannot key "
     "on null — filter the row or supply a value."},
    {"MATCH (n:Person|Company {founded: 1}) RETURN n", ""},
    {"MATCH (n:Person|Company {salary: 1}) RETURN n",
     "0:Unknown property 'salary' on Person.\n  Valid properties: age, name"
     "\n  A pattern map names only properties some Person node has or the schema declares: to add 'salary', SET it first (MATCH (n:Person) … SET n.salary = …) or declare it in the schema."},
    {"MATCH (n) WHERE EXISTS { (n)-->(:Company {staff: 1}) } RETURN n",
     "0:Unknown property 'staff' on Company.\n  Valid properties: founded, name"
     "\n  A pattern map names only properties some Company node has or the schema declares: to add 'staff', SET it first (MATCH (n:Company) … SET n.staff = …) or declare it in the schema."},
    {"MATCH (n) CALL { MATCH (c:Company {staff: 1}) RETURN c } RETURN n",
     "0:Unknown property 'staff' on Company.\n  Valid properties: founded, name"
     "\n  A pattern map names only properties some Company node has or the schema declares: to add 'staff', SET it first (MATCH (n:Company) … SET n.staff = …) or declare it in the schema."},
    {"MATCH (n) RETURN n UNION MATCH (n:Company {staff: 1}) RETURN n",
     "0:Unknown property 'staff' on Company.\n  Valid properties: founded, name"
     "\n  A pattern map names only properties some Company node has or the schema declares: to add 'staff', SET it first (MATCH (n:Company) … SET n.staff = …) or declare it in the schema."},
};

// The parser already refuses a repeated CALL scope name; the plan-time walk refuses it as well for
// trees built by other means.
TEST(SemanticChecksTest, RepeatedCallScopeNameRefused) {
  FakePlanningGraph empty;
  // Starts from a statement the parser accepts, with x listed once, and changes the tree
  // afterwards, since the text with a repeated name would not get past the parser.
  CypherQuery q = parse_query("MATCH (x) CALL (x) { RETURN 1 AS y } RETURN y");
  // Clause 0 is the MATCH and clause 1 the CALL subquery. The result is a pointer into q, so the
  // change made through it is seen by the validation below.
  auto* sub = q.clauses.at(1).as<Clause::CallSubquery>();
  // Ends the test before the pointer is used if clause 1 turns out to be of another kind.
  ASSERT_NE(sub, nullptr);
  // std::get throws if the import does not hold the Named alternative, so this line also relies on
  // CALL (x) being parsed as an explicit name list.
  std::get<SubqueryImport::Named>(sub->import.kind).names = {"x", "x"};
  try {
    validate_query_semantics(q, empty);
    // Reached only when validation returns normally. Without it, a check that accepted the
    // repeated name would let the test pass, because the comparison sits in the catch block.
    FAIL() << "accepted";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "CALL scope lists variable `x` more than once");
  }
}

TEST(SemanticChecksTest, NodeTypeAndPropertyRefusals) {
  FakePlanningGraph g = people_graph();
  DeclaredNodeSchema person;
  // Makes {nickname: 'x'} pass in both MATCH and CREATE although no Person node of the graph has
  // it. It does not join the "Valid properties" list in the messages, which stays "age, name".
  person.optional_fields = {"nickname"};
  g.schema["Person"] = person;
  for (const auto& c : kNodeTypeCases) {
    EXPECT_EQ(check(c.text, g), c.expected) << c.text;
  }
}

// The same MATCH (n:Nonexistent) that passes in the unlocked table is refused here with kind 1.
// Each label of a pattern is checked by itself: in Person:Boss and Person|Ghost the known first
// label does not excuse the second, unlike the property check, where one fitting alternative is
// enough.
TEST(SemanticChecksTest, LockedSchemaRefusesUnknownLabels) {
  FakePlanningGraph g = people_graph();
  // This flag is what turns an unknown label from something left to the lints into an error.
  g.locked = true;
  // Manager is known only as a secondary label and Indexed, below, only through the type index.
  // Both must count as known, and both appear in the sorted "Valid types" list beside the three
  // ordinary types. If one of these sources were ignored, its label would be refused.
  g.secondary_labels = {"Manager"};
  g.type_index.insert("Indexed");
  const Case cases[] = {
      {"MATCH (n:Nonexistent) RETURN n",
       "1:Unknown node type 'Nonexistent'.\n  Valid types: Company, Empty, Indexed, Manager, "
       "Person"},
      {"MATCH (n:Persn) RETURN n",
       "1:Unknown node type 'Persn'. Did you mean 'Person'?\n  Valid types: Company, Empty, "
       "Indexed, Manager, Person"},
      {"MATCH (n:Person:Manager) RETURN n", ""},
      {"MATCH (n:Indexed) RETURN n", ""},
      {"MATCH (n:Person:Boss) RETURN n",
       "1:Unknown node type 'Boss'.\n  Valid types: Company, Empty, Indexed, Manager, Person"},
      {"MATCH (n:Person|Ghost) RETURN n",
       "1:Unknown node type 'Ghost'.\n  Valid types: Company, Empty, Indexed, Manager, Person"},
      // CREATE labels are not this check's business.
      {"CREATE (:Brand {x: 1})", ""},
  };
  // The whole message is compared, so the list of valid types must be complete and in alphabetical
  // order as well as the suggestion being right.
  for (const auto& c : cases) EXPECT_EQ(check(c.text, g), c.expected) << c.text;
}

TEST(SemanticChecksTest, NodeTypeChecksSkippedWhenGraphKnowsNoType) {
  FakePlanningGraph empty;
  // Locking is set on purpose: it would make an unknown label an error if the graph knew at least
  // one type. The pass therefore shows that an empty graph skips both the label check and the
  // property check, even under a lock.
  empty.locked = true;
  EXPECT_EQ(check("MATCH (n:Anything {x: 1}) RETURN n", empty), "");
}

// Each way of declaring a field gets its own name, so a source that declares() overlooked would
// show up as exactly one failing key.
TEST(SemanticChecksTest, DeclaredSchemaFieldsAllCount) {
  DeclaredNodeSchema s;
  s.required_fields = {"r"};
  s.optional_fields = {"o"};
  s.field_types = {{"f", "string"}};
  s.primary_key = "pk";
  // Uniqueness rules are groups of fields. Both members of this two-field group must count, not
  // just the first.
  s.unique = {{"u1", "u2"}};
  for (const char* key : {"r", "o", "f", "pk", "u1", "u2"}) EXPECT_TRUE(s.declares(key)) << key;
  // Guards against declares() simply answering true for every name.
  EXPECT_FALSE(s.declares("other"));
}

TEST(SemanticChecksTest, ChecksNeverChangeTheStatement) {
  FakePlanningGraph g = people_graph();
  // The statement is one that passes: Person has name, and m has no label that would limit m.age.
  // Validation therefore runs to its end instead of stopping early with an exception, and both the
  // scope and the property check have something to look at.
  CypherQuery q = parse_query("MATCH (n:Person {name: 'x'})-->(m) WHERE m.age > 1 RETURN n, m");
  // The copy has to be taken before validation, since comparing q with a later copy would hold
  // even if the checks had changed the tree.
  const CypherQuery before = q;
  validate_query_semantics(q, g);
  EXPECT_EQ(q, before);
}

}  // namespace
}  // namespace tovlex::cypher
