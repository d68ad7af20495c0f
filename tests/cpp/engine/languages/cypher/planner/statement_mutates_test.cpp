// Which statements can change the graph, with the procedure test the planner uses by default.
#include "engine/languages/cypher/planner/statement_mutates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/planning_services.h"

namespace tovlex::cypher {
namespace {

bool mutates(const std::string& text) {
  const CypherQuery q = parse_query(text);
  return std::any_of(q.clauses.begin(), q.clauses.end(), statement_mutates);
}

bool switches_cdc(const CypherQuery& q) {
  return std::any_of(q.clauses.begin(), q.clauses.end(), statement_mutates_cdc);
}

// A CALL clause of `name` with no parameters.
Clause call_of(std::string name) {
  CallClause c;
  c.procedure_name = std::move(name);
  return Clause::Call{std::move(c)};
}

TEST(StatementMutates, ClausesAndSchemaCommands) {
  ScopedPlanningServices defaults{PlanningServices{}};
  const std::vector<std::pair<const char*, bool>> cases = {
      {"MATCH (n) RETURN n", false},
      {"MATCH (n) RETURN n.x AS x UNION MATCH (m) SET m.x = 1 RETURN m.x AS x", true},
      {"SHOW INDEXES", false},
      {"SHOW CONSTRAINTS", false},
      {"SHOW PROCEDURES", false},
      {"CREATE INDEX FOR (n:A) ON (n.x)", true},
      {"DROP CONSTRAINT c", true},
      // An index kind the engine refuses is refused on the write path, as a write.
      {"CREATE TEXT INDEX FOR (n:A) ON (n.x)", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(mutates(text), expected) << text;
}

TEST(StatementMutates, ProcedureCallsAreWritesOnlyForStateChangingProcedures) {
  ScopedPlanningServices defaults{PlanningServices{}};
  const std::vector<std::pair<const char*, bool>> cases = {
      {"CALL db.node_embeddings.list()", false},
      {"CALL db.cdc.status()", false},
      {"CALL list_procedures() YIELD name RETURN name", false},
      {"CALL nosuch()", false},
      {"CALL Table.Upsert({})", true},
      {"CALL tovlex.table.upsert({})", true},
      {"CALL TOVLEX.db.cdc.enable()", true},
      {"MATCH (n) CALL { WITH n CALL db.cdc.disable() YIELD enabled RETURN enabled } RETURN n",
       true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(mutates(text), expected) << text;
}

TEST(StatementMutates, ChangeCaptureSwitchesAreFoundInNestedBodies) {
  EXPECT_TRUE(switches_cdc(parse_query("CALL tovlex.DB.CDC.ENABLE()")));
  EXPECT_TRUE(switches_cdc(parse_query("CALL db.cdc.disable()")));
  EXPECT_FALSE(switches_cdc(parse_query("CALL db.cdc.query()")));
  EXPECT_FALSE(switches_cdc(parse_query("CALL table.upsert({})")));
  EXPECT_TRUE(switches_cdc(parse_query(
      "MATCH (n) CALL { WITH n CALL db.cdc.enable() YIELD enabled RETURN enabled } RETURN n")));
  EXPECT_TRUE(switches_cdc(parse_query(
      "RETURN 1 AS x UNION CALL db.cdc.enable() YIELD enabled RETURN 1 AS x")));

  // A FOREACH body is searched too.
  CypherQuery q = parse_query("FOREACH (x IN [1] | CREATE (:A))");
  ASSERT_TRUE(q.clauses[0].is<Clause::Foreach>());
  EXPECT_FALSE(switches_cdc(q));
  q.clauses[0].as<Clause::Foreach>()->body.push_back(call_of("Db.Cdc.Enable"));
  EXPECT_TRUE(switches_cdc(q));
}

// What the statement may have written before each clause: "." nothing, "w" some write, "R" (or
// "S") also a relationship of that type, for clauses 0, 1, ... in turn.
std::string written_marks(const std::string& text, bool written_at_start, bool runs_again) {
  const CypherQuery q = parse_query(text);
  const WrittenBefore written(q.clauses, written_at_start, runs_again);
  std::string out;
  for (std::size_t i = 0; i < q.clauses.size(); ++i) {
    const bool r = written.relationship_of(i, {"R"});
    const bool s = written.relationship_of(i, {"S"});
    out += r && s ? "*" : r ? "R" : s ? "S" : written.any(i) ? "w" : ".";
  }
  return out;
}

TEST(WrittenBefore, EachClauseKnowsTheWritesThatMayRunBeforeIt) {
  ScopedPlanningServices defaults{PlanningServices{}};
  struct Case {
    const char* text;
    bool at_start;
    bool again;
    const char* marks;
  };
  const Case cases[] = {
      {"MATCH (a)-[:R]->(b) RETURN b", false, false, ".."},
      {"MATCH (a) CREATE (a)-[:R]->(:B) WITH a MATCH (a)-[:R]->(c:B) RETURN c", false, false, "..RRR"},
      {"MATCH (a) SET a.x = 1 WITH a MATCH (a)-[:R]->(c:B) RETURN c", false, false, "..www"},
      {"MATCH (a) SET a:B WITH a MATCH (a)-[:R]->(c:B) RETURN c", false, false, "..www"},
      {"MATCH (a) DETACH DELETE a WITH count(*) AS n MATCH (a)-[:R]->(c:B) RETURN c", false, false,
       "..www"},
      {"MATCH (a), (b) MERGE (a)<-[:S]-(b) WITH a MATCH (a)-[:R]->(c:B) RETURN c", false, false,
       "..SSS"},
      {"MATCH (a) FOREACH (x IN [1] | CREATE (a)-[:S]->(:B)) WITH a MATCH (a)-->(c) RETURN c",
       false, false, "..SSS"},
      // A type from a parameter may be any type.
      {"MATCH (a), (b) CREATE (a)-[:$t]->(b) WITH a MATCH (a)-[:R]->(c:B) RETURN c", false, false,
       "..***"},
      // What the last clause writes comes after every clause of a list that runs once.
      {"MATCH (a)-[:R]->(c:B) CREATE (a)-[:R]->(:B)", false, false, ".."},
      {"MATCH (a)-[:R]->(c:B) RETURN c", true, false, "**"},
      // A list that runs again reads in every clause what its earlier runs wrote, the last
      // clause's writes included.
      {"LOAD CSV FROM 'f' AS row MATCH (a)-[:R]->(c:B) CREATE (a)-[:R]->(:B)", false, true, "RRR"},
      {"LOAD CSV FROM 'f' AS row MATCH (a)-[:R]->(c:B) SET c.x = 1", false, true, "www"},
      {"LOAD CSV FROM 'f' AS row MATCH (a)-[:R]->(c:B) RETURN c", false, true, "..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written_marks(c.text, c.at_start, c.again), c.marks) << c.text;
  }
}

TEST(WrittenBefore, OnlyALoadCsvThatWritesRunsAgainAfterItsWrites) {
  ScopedPlanningServices defaults{PlanningServices{}};
  const std::pair<const char*, bool> cases[] = {
      {"LOAD CSV FROM 'f' AS row CREATE (:A {id: row[0]})", true},
      {"LOAD CSV FROM 'f' AS row MATCH (a {id: row[0]}) RETURN a", false},
      {"MATCH (a) CREATE (a)-[:R]->(:B)", false},
      {"UNWIND [1, 2] AS i CREATE (:A {id: i})", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(clauses_run_again_after_writes(parse_query(text).clauses), expected) << text;
  }
}

}  // namespace
}  // namespace tovlex::cypher
