/*
 * Feeds single schema statements (indexes, constraints, SHOW commands) to the parser and compares
 * the outcome, as text, with tables of expected strings. Accepted texts pass through schema_dump,
 * which takes the first clause of the parsed query and renders its command in debug form. Refused
 * texts pass through parse_error_head, and the error wording is compared. Nothing is executed and
 * no graph exists, so the tables fix syntax and messages only. Because the comparison is by exact
 * string, a change to the debug form or to a message has to be made here as well.
 */
#include <gtest/gtest.h>

#include "cypher_test_util.h"

namespace tovlex::cypher {
namespace {

// Parses one statement and renders its schema command. A parse error is not caught here but
// travels on to the caller.
std::string schema_dump(std::string_view text) {
  CypherQuery q = parse_query(text);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns a string. The at(0) below throws if the list is empty.
  EXPECT_EQ(q.clauses.size(), 1u);
  const auto* s = q.clauses.at(0).as<Clause::Schema>();
  // A text parsed as some other clause yields a readable string that matches no table row, so the
  // failure shows what the parser made of it instead of dereferencing null.
  if (!s) return "not a schema command: " + debug_text(q);
  return debug_text(s->command);
}

// Several spellings must end in the same command: REQUIRE and ASSERT, KEY and NODE KEY, SHOW
// INDEXES, SHOW ALL INDEXES and show index. Keywords match in any letter case and a closing
// semicolon is allowed.
TEST(CypherSchemaCommand, Accepted) {
  struct Case {
    const char* text;
    // The debug text of the command: optional parts appear as Some(...) or None, and names keep
    // the letter case they were written in.
    const char* dump;
  };
  // Some rows show what the parser drops or leaves for later. OPTIONS survives only as
  // has_options, and a relationship pattern's arrow leaves no trace. A TEXT index parses without
  // error into UnsupportedIndexType. When FOR binds no variable, as in (:Person), the property may
  // use another one, here x. Names and types are rebuilt from tokens: LIST<STRING NOT NULL> gains
  // spaces around its brackets, while Person:Label.(a, b) loses the one after its comma.
  const Case cases[] = {
      {"CREATE INDEX person_name IF NOT EXISTS FOR (p:Person) ON (p.name) OPTIONS {indexProvider: 'x', indexConfig: {}}",
       "CreateIndex(CreateIndex { name: Some(\"person_name\"), index_type: Unspecified, if_not_exists: true, target: Node { variable: Some(\"p\"), label: \"Person\" }, properties: [\"name\"], has_options: true })"},
      {"create range index for (p:Person) on (p.age, p.name);",
       "CreateIndex(CreateIndex { name: None, index_type: Range, if_not_exists: false, target: Node { variable: Some(\"p\"), label: \"Person\" }, properties: [\"age\", \"name\"], has_options: false })"},
      {"CREATE INDEX FOR ()-[r:KNOWS]->() ON (r.since)",
       "CreateIndex(CreateIndex { name: None, index_type: Unspecified, if_not_exists: false, target: Relationship { variable: Some(\"r\"), rel_type: \"KNOWS\" }, properties: [\"since\"], has_options: false })"},
      {"CREATE INDEX FOR (:Person) ON (x.name)",
       "CreateIndex(CreateIndex { name: None, index_type: Unspecified, if_not_exists: false, target: Node { variable: None, label: \"Person\" }, properties: [\"name\"], has_options: false })"},
      {"CREATE TEXT INDEX t FOR (n:Doc) ON (n.body)",
       "UnsupportedIndexType { index_type: Text, name: Some(\"t\") }"},
      {"Create Constraint c FOR (p:Person) REQUIRE p.id IS UNIQUE",
       "Constraint(Create(CreateConstraint { name: Some(\"c\"), if_not_exists: false, target: Node { variable: Some(\"p\"), label: \"Person\" }, properties: [\"id\"], requirement: Unique }))"},
      {"CREATE CONSTRAINT FOR (p:Person) ASSERT p.id IS UNIQUE",
       "Constraint(Create(CreateConstraint { name: None, if_not_exists: false, target: Node { variable: Some(\"p\"), label: \"Person\" }, properties: [\"id\"], requirement: Unique }))"},
      {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE (p.a, p.b) IS NODE KEY",
       "Constraint(Create(CreateConstraint { name: Some(\"c\"), if_not_exists: false, target: Node { variable: Some(\"p\"), label: \"Person\" }, properties: [\"a\", \"b\"], requirement: Key }))"},
      {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.x IS NOT NULL",
       "Constraint(Create(CreateConstraint { name: Some(\"c\"), if_not_exists: false, target: Node { variable: Some(\"p\"), label: \"Person\" }, properties: [\"x\"], requirement: NotNull }))"},
      {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.x IS :: INTEGER",
       "Constraint(Create(CreateConstraint { name: Some(\"c\"), if_not_exists: false, target: Node { variable: Some(\"p\"), label: \"Person\" }, properties: [\"x\"], requirement: PropertyType(\"INTEGER\") }))"},
      {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.x IS TYPED LIST<STRING NOT NULL>",
       "Constraint(Create(CreateConstraint { name: Some(\"c\"), if_not_exists: false, target: Node { variable: Some(\"p\"), label: \"Person\" }, properties: [\"x\"], requirement: PropertyType(\"LIST < STRING NOT NULL >\") }))"},
      {"CREATE CONSTRAINT c FOR ()-[r:R]-() REQUIRE r.id IS KEY",
       "Constraint(Create(CreateConstraint { name: Some(\"c\"), if_not_exists: false, target: Relationship { variable: Some(\"r\"), rel_type: \"R\" }, properties: [\"id\"], requirement: Key }))"},
      {"DROP INDEX idx", "DropIndex(DropIndex { selector: Name(\"idx\"), if_exists: false })"},
      {"DROP INDEX Person:name", "DropIndex(DropIndex { selector: Name(\"Person:name\"), if_exists: false })"},
      {"DROP INDEX Person.name", "DropIndex(DropIndex { selector: Name(\"Person.name\"), if_exists: false })"},
      {"DROP INDEX Person:Label.(a, b) IF EXISTS",
       "DropIndex(DropIndex { selector: Name(\"Person:Label.(a,b)\"), if_exists: true })"},
      {"DROP INDEX FOR (p:Person) ON (p.name) IF EXISTS",
       "DropIndex(DropIndex { selector: Descriptor { target: Node { variable: Some(\"p\"), label: \"Person\" }, properties: [\"name\"] }, if_exists: true })"},
      {"DROP CONSTRAINT c IF EXISTS", "Constraint(Drop { name: \"c\", if_exists: true })"},
      {"SHOW INDEXES", "ShowIndexes"},
      {"SHOW ALL INDEXES", "ShowIndexes"},
      {"show index", "ShowIndexes"},
      {"SHOW CONSTRAINTS;", "Constraint(Show)"},
      {"SHOW PROCEDURES YIELD name, description",
       "ShowProcedures { yield_items: [YieldItem { name: \"name\", alias: None }, YieldItem { name: \"description\", alias: None }] }"},
      {"SHOW FUNCTIONS", "ShowFunctions { yield_items: [] }"},
      {"SHOW ONTOLOGY", "ShowOntology"},
  };
  // The try sits inside the loop so that one refused text is reported under its own name and the
  // remaining rows still run.
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(schema_dump(c.text), c.dump) << c.text;
    } catch (const EngineError& e) {
      ADD_FAILURE() << c.text << ": " << e.what();
    }
  }
  // CREATE followed by a label is the CREATE clause.
  EXPECT_TRUE(parse_query("CREATE (n:Index)").clauses[0].is<Clause::Create>());
}

// Each row breaks one rule, and its message must name what was found or what to write instead.
// Where a message quotes the user's own word it keeps the spelling, as with `indexes` in the DROP
// row.
TEST(CypherSchemaCommand, Refused) {
  struct Case {
    const char* text;
    // Compared in full with the text parse_error_head returns. Inside it, Some(...) shows the
    // offending token and None means that the input ended.
    const char* message;
  };
  // OPTIONS braces are matched by depth: {a: {b: 1} opens two and closes one, so the block counts
  // as unterminated. After IS NODE the token that follows is the one reported, hence IntLit(1). A
  // constraint that says NODE or RELATIONSHIP must agree with its FOR pattern, while the plain
  // form fits both. A variable bound by FOR must be the one used in ON, so q.name fails against p.
  // SHOW FUNCTIONS takes YIELD but needs at least one column after it, whereas SHOW INDEXES, SHOW
  // CONSTRAINT and SHOW ONTOLOGY refuse it and point to a CALL.
  const Case cases[] = {
      {"CREATE RANGE INDEX FOR (p:Person) ON (p.age) RETURN 1",
       "unexpected token after RANGE statement: Some(Return) — schema commands are standalone "
       "statements and cannot be combined with other clauses"},
      {"CREATE INDEX ON :Person(name)", "Expected FOR in index or constraint pattern, got ON"},
      {"CREATE INDEX FOR (p:Person) ON (q.name)",
       "property reference 'q.name' does not use the variable 'p' bound by the FOR pattern"},
      {"CREATE INDEX FOR (n) ON (n.x)", "Expected Colon, found RParen"},
      {"CREATE INDEX FOR (p:P) ON (p.x) OPTIONS {a: {b: 1}", "unterminated OPTIONS { ... } block"},
      {"CREATE INDEX FOR (p:MATCH) ON (p.x)",
       "Expected node label after ':', got MATCH — a reserved keyword; backtick it (`match`) to use it as a name"},
      {"CREATE CONSTRAINT c FOR (p:Person) p.id IS UNIQUE",
       "expected REQUIRE (Neo4j 5) or ASSERT (Neo4j 4) in CREATE CONSTRAINT, found Some(Identifier(\"p\"))"},
      {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.id IS",
       "expected UNIQUE, NOT NULL, NODE KEY, or a property type after IS in CREATE CONSTRAINT, found None"},
      {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.id IS NODE 1",
       "expected UNIQUE, NOT NULL, NODE KEY, or a property type after IS in CREATE CONSTRAINT, found Some(IntLit(1))"},
      {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.id IS :: 1",
       "expected a property type after IS :: in CREATE CONSTRAINT"},
      {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.id IS RELATIONSHIP UNIQUE",
       "IS RELATIONSHIP UNIQUE does not match the FOR pattern: it is a node pattern, FOR (n:Label), "
       "targeting 'Person'. Write IS NODE UNIQUE (or plain IS UNIQUE) for it, or change the pattern."},
      {"CREATE CONSTRAINT c FOR ()-[r:KNOWS]-() REQUIRE r.id IS NODE KEY",
       "IS NODE KEY does not match the FOR pattern: it is a relationship pattern, FOR ()-[r:TYPE]-(), "
       "targeting 'KNOWS'. Write IS RELATIONSHIP KEY (or plain IS KEY) for it, or change the pattern."},
      {"DROP INDEX ON :Person(name)",
       "DROP INDEX ON :Label(property) is Neo4j 3.x syntax and was removed in Neo4j 4.0; use `DROP "
       "INDEX <name>` or Tovlex's descriptor form `DROP INDEX FOR (n:Label) ON (n.property)`"},
      {"DROP indexes x", "Expected INDEX in DROP INDEX, got indexes"},
      {"DROP ALL INDEX x", "Expected INDEX in DROP INDEX, got ALL"},
      {"DROP CONSTRAINT c MATCH (n)",
       "unexpected token after DROP CONSTRAINT statement: Some(Match) — schema commands are "
       "standalone statements and cannot be combined with other clauses"},
      {"SHOW INDEXES YIELD name",
       "SHOW INDEXES does not support YIELD / WHERE / BRIEF / VERBOSE modifiers; use `CALL "
       "db.indexes() YIELD name, type, entityType, labelsOrTypes, properties, state, stale, delta` "
       "for filtering and projection"},
      {"SHOW CONSTRAINT WHERE x",
       "SHOW CONSTRAINT does not support YIELD / WHERE / BRIEF / VERBOSE modifiers; use `CALL "
       "db.constraints() YIELD name, type, entityType, labelsOrTypes, properties` for filtering and "
       "projection"},
      {"SHOW FUNCTIONS YIELD", "Expected column name in YIELD, got end of input"},
      {"SHOW ONTOLOGY YIELD x",
       "SHOW ONTOLOGY does not support YIELD; project with RETURN over CALL ontology_audit() instead"},
      {"SHOW FUNCTIONS WHERE x",
       "SHOW FUNCTIONS supports at most a YIELD projection; WHERE and other modifiers are not supported"},
      // Nothing may follow a schema command but semicolons: the rest would never run. A clause
      // after a `;` starts a statement of its own.
      {"SHOW INDEXES; MATCH (n) DETACH DELETE n",
       "This text holds 2 statements (a `;` followed by another clause ends one), but a query "
       "runs a single statement, so nothing of it was run. Send them one at a time, or run the "
       "text as a script: `.read <file>` in the tovlex shell, piped input (`tovlex <graph> < "
       "<file>`), or a migration file of `tovlex migrate`."},
      {"CREATE TEXT INDEX t FOR (n:Doc) ON (n.body); MATCH (n) DELETE n",
       "This text holds 2 statements (a `;` followed by another clause ends one), but a query "
       "runs a single statement, so nothing of it was run. Send them one at a time, or run the "
       "text as a script: `.read <file>` in the tovlex shell, piped input (`tovlex <graph> < "
       "<file>`), or a migration file of `tovlex migrate`."},
  };
  // The helper gives the error back as text, so this loop needs no try of its own, unlike the
  // accepted table, where schema_dump lets the error through.
  for (const auto& c : cases) EXPECT_EQ(testing::parse_error_head(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace tovlex::cypher
