/*
 * Sends Cypher statements through WriteHarness::run, which parses the text and passes its clauses
 * to the write driver, then checks the returned rows, the counters and the profile rows. Graph and
 * counters belong to the harness, so several runs on one harness build on each other and expected
 * counts are running totals. Refused statements go through engine_error, which hands back the
 * error so that its exact message can be compared. Budget checks, identity stamping, note merging
 * and the periodic limit check are also called directly, without a statement.
 */
#include "engine/languages/cypher/executor/write/write_driver.h"

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "test_support/engine_error.h"
#include "write_harness.h"

namespace tovlex::cypher {
namespace {

using test_support::engine_error;
using testing::WriteHarness;

// CREATE needs an input row to run on. With no rows passed in and no earlier clauses, the driver
// supplies one seed row, so the clause runs once.
TEST(WriteDriverTest, AStatementOfWritesRunsOnceOnASeedRow) {
  WriteHarness h;
  RowSet rows = h.run("CREATE (a:P)");
  EXPECT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(h.stats.nodes_created, 1u);
}

// Non-empty prior_clauses mark this run as a later batch, so its empty input means that nothing is
// left to do. A seed row here would make CREATE add a node that no earlier row asked for.
TEST(WriteDriverTest, ABatchGetsNoSeedRowAndSkipsItsMatchClauses) {
  WriteHarness h;
  CypherQuery prior = parse_query("CREATE (z:Z)");
  h.ctx.prior_clauses = prior.clauses;
  h.ctx.profile = true;
  RowSet rows = h.run("MATCH (a:Missing) MATCH (b) CREATE (c)");
  EXPECT_TRUE(rows.rows.empty());
  EXPECT_EQ(h.stats.nodes_created, 0u);
  ASSERT_EQ(h.profile.size(), 3u);
  EXPECT_EQ(h.profile[0].rows_out, 0u);
  EXPECT_EQ(h.profile[1].rows_out, 0u);
  // Zero elapsed time shows that the second MATCH was skipped rather than run on no rows. It still
  // gets a profile row, so profile entries stay in step with the clauses.
  EXPECT_EQ(h.profile[1].elapsed_us, 0u);
  EXPECT_EQ(h.profile[2].rows_in, 0u);
  EXPECT_EQ(h.profile[2].rows_out, 0u);
  EXPECT_NE(h.profile[0].clause, h.profile[2].clause);
}

TEST(WriteDriverTest, ProfileRowsCountRowsInAndOut) {
  WriteHarness h;
  h.ctx.profile = true;
  h.run("CREATE (a) CREATE (b)");
  ASSERT_EQ(h.profile.size(), 2u);
  // The seed row counts as the first clause's input.
  EXPECT_EQ(h.profile[0].rows_in, 1u);
  EXPECT_EQ(h.profile[0].rows_out, 1u);
  EXPECT_EQ(h.profile[1].rows_in, 1u);
}

// Work is compared with the budget after the clause has run, so a statement can overshoot before
// it is refused. Five creations against a budget of 4 give 5 > 4 and the error.
TEST(WriteDriverTest, MutationWorkIsHeldToMaxWorkUnits) {
  WriteHarness h;
  h.ctx.budget = std::make_shared<WorkBudget>(4);
  EXPECT_EQ(engine_error([&] { h.run("CREATE (a), (b), (c), (d), (e)"); }).message(),
            "Query produced 5 work units while executing mutation clauses, exceeding the "
            "max_work_units budget of 4. Add a LIMIT clause or raise max_work_units.");
  // The counters keep what was done before the check failed.
  EXPECT_EQ(h.stats.nodes_created, 5u);

  // The limit is inclusive: five units of work against a budget of 5 pass.
  WriteHarness exact;
  exact.ctx.budget = std::make_shared<WorkBudget>(5);
  exact.run("CREATE (a), (b), (c), (d), (e)");
  EXPECT_EQ(exact.stats.nodes_created, 5u);
}

// The row ceiling applies even when the budget is unlimited. Exactly kRowSafetyCeiling rows pass
// and one more is refused.
TEST(WriteDriverTest, BudgetChecks) {
  const WorkBudget unlimited;
  check_clause_row_budget(unlimited, kRowSafetyCeiling, "Create");
  const std::string ceiling =
      engine_error([&] { check_clause_row_budget(unlimited, kRowSafetyCeiling + 1, "Create"); })
          .message();
  // Searching backwards from position 0 can only match at the start, so this is a prefix test and
  // the rest of the message stays free.
  EXPECT_EQ(ceiling.rfind("Query materialized 10000001 rows while executing Create, exceeding the "
                          "safety ceiling of 10000000 rows",
                          0),
            0u)
      << ceiling;

  // The largest 64-bit value plus 1 would wrap to 0 and slip under any budget, so the sum itself
  // is checked and reported even without a limit.
  MutationStats huge;
  huge.nodes_created = std::numeric_limits<std::uint64_t>::max();
  huge.properties_removed = 1;
  EXPECT_EQ(engine_error([&] { check_mutation_work_budget(unlimited, huge); }).message(),
            "Mutation work counter overflow");
  // Schema counters are no mutation work.
  MutationStats ddl;
  // These 200 schema changes pass a budget of 0 because mutation_work leaves them out of its sum.
  ddl.indexes_added = 100;
  ddl.constraints_removed = 100;
  check_mutation_work_budget(WorkBudget(0), ddl);
  EXPECT_EQ(ddl.mutation_work(), 0u);
}

// Each expected message comes from inside the clause or procedure concerned, which proves that the
// driver dispatched the statement that far. Procedure names match in any letter case, while YIELD
// columns are case-sensitive, so Rows is not rows.
TEST(WriteDriverTest, ClausesNotBuiltYetAreRefusedByName) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      // A FOREACH body reaches the SET items: the element is a number, not a node.
      {"FOREACH (x IN [1] | SET x.a = 1)", "Variable 'x' not bound to a node in SET"},
      // State-changing procedures are named by their lowered name; the "tovlex." prefix does
      // not hide one from the write path.
      {"CALL DB.CDC.ENABLE({capacity: 0})",
       "db.cdc.enable: 'capacity' must be a positive integer number of events, got Int64(0)."},
      {"CALL tovlex.Table.Upsert({})", "CALL table.upsert: missing parameter 'type'"},
      // Embedding writes reach their procedure under the lowered name.
      {"CALL DB.Node_Embeddings.Drop({type: 'P'})",
       "CALL db.node_embeddings.drop: missing parameter 'text_column'"},
      // Its YIELD list is checked first.
      {"CALL table.upsert({}) YIELD Rows",
       "Procedure 'table.upsert' does not yield 'Rows'. Available: action, rows"},
  };
  for (const auto& [text, message] : cases) {
    // A fresh harness for each statement keeps the graph and counters of one case out of the next.
    WriteHarness h;
    EXPECT_EQ(engine_error([&] { h.run(text); }).message(), message) << text;
  }
}

// CREATE leaves one row and the call joins every listed procedure to it, giving 1 x 100 rows. The
// expected number therefore changes whenever a procedure is added to or removed from the listing.
TEST(WriteDriverTest, ReadOnlyProceduresJoinTheirRowsInAWriteStatement) {
  WriteHarness h;
  RowSet rows = h.run("CREATE (a:P) WITH a CALL list_procedures() YIELD name RETURN name");
  EXPECT_EQ(rows.rows.size(), 100u);
  EXPECT_EQ(h.stats.nodes_created, 1u);
}

// A stamp pairs the statement's nonce with the generation of the relationship's storage slot.
// Advancing slot 7 once puts it at generation 1, so an unstamped binding to slot 7 receives
// {nonce, 1}. A stamp already present must survive, since replacing it would make an outdated
// binding look current.
TEST(WriteDriverTest, StampingFillsOnlyMissingStamps) {
  Arc<RelationshipIdentity> identity = RelationshipIdentity::for_new_statement();
  identity->advance_generation(7);
  const RelationshipIncarnation old{1, 0};
  std::vector<ResultRow> rows(1);
  rows[0].bind_edge("r", EdgeBinding{std::nullopt, 0, 1, 7});
  rows[0].bind_edge("s", EdgeBinding{old, 0, 1, 3});
  PathBinding path;
  path.steps = {PathStep{InternedKey::from_name("R"), 1, 3}, PathStep{InternedKey::from_name("R"), 2, 7}};
  // The path has two steps but only one stamp. Stamping has to lengthen the list to two, keep the
  // first entry and fill the second from slot 7.
  path.stamps = std::vector<std::optional<RelationshipIncarnation>>{old};
  rows[0].bind_path("p", path);
  stamp_relationship_identities(rows, *identity);
  const std::uint64_t nonce = identity->statement_nonce();
  EXPECT_EQ(rows[0].edge_binding("r")->stamp, (RelationshipIncarnation{nonce, 1}));
  EXPECT_EQ(rows[0].edge_binding("s")->stamp, old);
  const PathBinding* p = rows[0].path_binding("p");
  ASSERT_EQ(p->stamps->size(), 2u);
  EXPECT_EQ((*p->stamps)[0], old);
  EXPECT_EQ((*p->stamps)[1], (RelationshipIncarnation{nonce, 1}));
}

// Both executors report w2, but it is kept once, at the place where it was first seen. Merging b a
// second time must add neither warnings nor its route.
TEST(WriteDriverTest, NotesAreMergedOnceInFirstSeenOrder) {
  DirGraph g;
  ParamMap params;
  ExecutionNoteAccumulator notes;
  CypherExecutor a(g, params);
  a.warnings.push("w1");
  a.warnings.push("w2");
  merge_execution_notes(notes, a);
  CypherExecutor b(g, params);
  b.warnings.push("w2");
  b.warnings.push("w3");
  b.retrieval_routes.push(RetrievalRoute{"auto", "exact", std::nullopt, std::nullopt});
  merge_execution_notes(notes, b);
  merge_execution_notes(notes, b);  // already taken: nothing more
  EXPECT_EQ(notes.warnings, (std::vector<std::string>{"w1", "w2", "w3"}));
  EXPECT_EQ(notes.routes.size(), 1u);
}

// The flag is already set when the statement starts, and the zero counter shows that the check
// comes before CREATE touches the graph.
TEST(WriteDriverTest, DeadlineAndCancelStopTheStatementBeforeTheClause) {
  WriteHarness h;
  h.ctx.limits.cancel = CancelFlag();
  h.ctx.limits.cancel->cancel();
  EXPECT_EQ(engine_error([&] { h.run("CREATE (a)"); }).message(), "Query cancelled");
  EXPECT_EQ(h.stats.nodes_created, 0u);
}

// The flag is set throughout, so a quiet call means that the limits were not looked at. Only
// multiples of 4096 look, and 0 is one of them, so a loop counting from 0 checks on its first
// item.
TEST(WriteDriverTest, LoopsLookAtTheLimitsEvery4096thItem) {
  WriteLimits limits;
  limits.cancel = CancelFlag();
  limits.cancel->cancel();
  for (std::uint64_t quiet : {1ull, 4095ull, 4097ull}) periodic_deadline_check(limits, quiet);
  for (std::uint64_t checked : {0ull, 4096ull, 8192ull})
    EXPECT_EQ(engine_error([&] { periodic_deadline_check(limits, checked); }).message(),
              "Query cancelled");
}

// UNWIND makes two rows, CREATE runs once for each, and RETURN then projects both.
TEST(WriteDriverTest, ReturnAfterWritesSeesTheWrittenRows) {
  WriteHarness h;
  RowSet rows = h.run("UNWIND [1, 2] AS x CREATE (n:P {v: x}) RETURN n.v AS v");
  EXPECT_EQ(h.stats.nodes_created, 2u);
  EXPECT_EQ(rows.rows.size(), 2u);
}

// Both endpoints of the relationship are deleted, yet it counts once.
TEST(WriteDriverTest, MatchThenDeleteThroughTheDriver) {
  WriteHarness h;
  h.run("CREATE (:P {name: 'a'})-[:R]->(:P {name: 'b'})");
  h.run("MATCH (n:P) DETACH DELETE n");
  EXPECT_EQ(h.stats.nodes_deleted, 2u);
  EXPECT_EQ(h.stats.relationships_deleted, 1u);
  // The first DELETE frees the slot while the row still holds its binding to r. The second DELETE
  // finds that the binding no longer fits the slot and refuses it, instead of deleting whatever
  // may occupy the slot.
  EXPECT_EQ(engine_error([&] {
              h.run("CREATE (:P)-[:R]->(:P)");
              h.run("MATCH ()-[r:R]->() DELETE r DELETE r");
            }).message(),
            "Relationship 'r' is stale after its storage slot was reused");
}

TEST(WriteDriverTest, ReadClausesFeedTheWrites) {
  WriteHarness h;
  h.run("UNWIND [1, 2] AS x CREATE (:P {v: x})");
  EXPECT_EQ(h.stats.nodes_created, 2u);
  // No match: CREATE runs on zero rows.
  h.run("MATCH (n:Missing) CREATE (m:Q)");
  EXPECT_EQ(h.stats.nodes_created, 2u);
  RowSet rows = h.run("MATCH (n:P) RETURN n.v AS v ORDER BY v DESC");
  ASSERT_EQ(rows.rows.size(), 2u);
}

// The sort key n.k is not among the returned columns, so it has to be read from the row's bindings
// as well as the projection. Descending k puts 2 before 1, hence 'a' before 'b', the reverse of
// creation order.
TEST(WriteDriverTest, OrderByAfterReturnMaySortByNamesNotReturned) {
  WriteHarness h;
  h.run("CREATE (:P {v: 'b', k: 1}), (:P {v: 'a', k: 2})");
  RowSet rows = h.run("CREATE (m:M) WITH m MATCH (n:P) RETURN n.v AS v ORDER BY n.k DESC");
  ASSERT_EQ(rows.rows.size(), 2u);
  std::vector<Value> order;
  for (const ResultRow& row : rows.rows) {
    // A row without the column gives a null pointer. Recording Null instead makes the comparison
    // below fail cleanly rather than crash.
    const Value* v = row.projected_value("v");
    order.push_back(v ? *v : Value::null());
  }
  EXPECT_EQ(order, (std::vector<Value>{Value::string("a"), Value::string("b")}));
}

// The subquery imports a, computes 1 + 1, and its w is visible to the CREATE that follows.
TEST(WriteDriverTest, CallSubqueriesSeeTheVariablesBoundBeforeThem) {
  WriteHarness h;
  h.run("CREATE (a:P {v: 1}) WITH a CALL { WITH a RETURN a.v + 1 AS w } CREATE (:Q {w: w})");
  ASSERT_EQ(h.nodes_of("Q").size(), 1u);
  EXPECT_EQ(h.field(h.nodes_of("Q")[0], "w"), Value::int64(2));
}

// The steps depend on each other. The refused DELETE must leave node a in place, and removing r
// later frees b from its only relationship, so the last statement needs no DETACH.
TEST(WriteDriverTest, DeleteStatements) {
  WriteHarness h;
  h.run("CREATE (:P {name: 'a'})-[:R]->(:P {name: 'b'}), (:P {name: 'c'})");
  EXPECT_EQ(engine_error([&] { h.run("MATCH (n:P {name: 'a'}) DELETE n"); }).message(),
            "Cannot delete node 'a' because it still has relationships. Use DETACH DELETE to "
            "delete the node and all its relationships.");
  // OPTIONAL MATCH keeps a row with n set to Null, and deleting Null does nothing.
  h.run("OPTIONAL MATCH (n:Missing) DELETE n");
  EXPECT_EQ(h.stats.nodes_deleted, 0u);
  // Naming r and n in one DELETE is allowed without DETACH, because the relationship goes in the
  // same clause.
  h.run("MATCH (n:P {name: 'a'})-[r]-() DELETE r, n");
  EXPECT_EQ(h.stats.nodes_deleted, 1u);
  EXPECT_EQ(h.stats.relationships_deleted, 1u);
  // A list is deleted element by element: b and c bring the total from 1 to 3.
  h.run("MATCH (b:P {name: 'b'}), (c:P {name: 'c'}) WITH [b, c] AS xs DELETE xs");
  EXPECT_EQ(h.stats.nodes_deleted, 3u);
  EXPECT_TRUE(h.nodes_of("P").empty());
}

}  // namespace
}  // namespace tovlex::cypher
