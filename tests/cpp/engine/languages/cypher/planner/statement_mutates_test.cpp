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

}  // namespace
}  // namespace tovlex::cypher
