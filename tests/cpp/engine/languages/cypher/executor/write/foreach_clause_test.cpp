#include "engine/languages/cypher/executor/write/foreach_clause.h"

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/explain_rows.h"
#include "test_support/engine_error.h"
#include "write_harness.h"

namespace tovlex::cypher {
namespace {

using test_support::engine_error;
using testing::WriteHarness;

// A parsed FOREACH whose list is replaced by a constant, so that no evaluator is needed.
Clause::Foreach foreach_over(std::string_view text, Value list) {
  CypherQuery q = parse_query(text);
  Clause::Foreach f = std::get<Clause::Foreach>(q.clauses.at(0).kind);
  f.list = Expression::Literal{std::move(list)};
  return f;
}

RowSet empty_rows(std::size_t n) {
  RowSet rows;
  rows.columns = {"c"};
  rows.rows.resize(n);
  return rows;
}

Value ints(std::initializer_list<std::int64_t> xs) {
  std::vector<Value> out;
  for (std::int64_t x : xs) out.push_back(Value::int64(x));
  return Value::list(std::move(out));
}

TEST(ForeachClauseTest, RunsTheBodyForEveryElementOfEveryRow) {
  WriteHarness h;
  const auto f = foreach_over("FOREACH (x IN [0] | CREATE (n:N))", ints({1, 2, 3}));
  const RowSet rows = empty_rows(2);
  execute_foreach(h.graph, f, rows, h.ctx, h.stats);
  EXPECT_EQ(h.stats.nodes_created, 6u);
  // What the body bound is gone: the rows are the ones FOREACH was given.
  EXPECT_TRUE(rows.rows[0].nodes.empty());
}

TEST(ForeachClauseTest, NestedBodies) {
  WriteHarness h;
  auto outer = foreach_over("FOREACH (x IN [0] | FOREACH (y IN [0] | CREATE (:N)))", ints({1, 2}));
  std::get<Clause::Foreach>(outer.body.at(0).kind).list = Expression::Literal{ints({1, 2})};
  execute_foreach(h.graph, outer, empty_rows(1), h.ctx, h.stats);
  EXPECT_EQ(h.stats.nodes_created, 4u);
}

TEST(ForeachClauseTest, NullListDoesNothingAndOtherValuesFail) {
  WriteHarness h;
  execute_foreach(h.graph, foreach_over("FOREACH (x IN [0] | CREATE (:N))", Value::null()),
                  empty_rows(1), h.ctx, h.stats);
  EXPECT_EQ(h.stats.nodes_created, 0u);
  EXPECT_EQ(engine_error([&] {
              execute_foreach(h.graph, foreach_over("FOREACH (x IN [0] | CREATE (:N))", Value::int64(5)),
                              empty_rows(1), h.ctx, h.stats);
            }).message(),
            "FOREACH expects a list, got Int64");
}

TEST(ForeachClauseTest, OnlyUpdateClausesInTheBody) {
  WriteHarness h;
  CypherQuery q = parse_query("MATCH (n) RETURN n");
  Clause::Foreach f = foreach_over("FOREACH (x IN [0] | CREATE (:N))", ints({1}));
  f.body.insert(f.body.begin(), q.clauses.at(0));
  EXPECT_EQ(engine_error([&] { execute_foreach(h.graph, f, empty_rows(1), h.ctx, h.stats); }).message(),
            "FOREACH body may only contain update clauses, got " +
                executor::clause_operator_label(q.clauses.at(0)));
  // The clauses before the offending one ran for the element; here none did.
  EXPECT_EQ(h.stats.nodes_created, 0u);
}

TEST(ForeachClauseTest, AListLongerThanTheBudgetFailsBeforeAnyWrite) {
  WriteHarness h;
  h.ctx.budget = std::make_shared<WorkBudget>(2);
  EXPECT_EQ(engine_error([&] {
              execute_foreach(h.graph, foreach_over("FOREACH (x IN [0] | CREATE (:N))", ints({1, 2, 3})),
                              empty_rows(1), h.ctx, h.stats);
            }).message(),
            "Query produced 3 work units while executing FOREACH, exceeding the max_work_units "
            "budget of 2. Add a LIMIT clause or raise max_work_units.");
  EXPECT_EQ(h.stats.nodes_created, 0u);
}

TEST(ForeachClauseTest, ThroughTheDriverTheRowsPassUnchanged) {
  WriteHarness h;
  CypherQuery q = parse_query("FOREACH (x IN [0] | CREATE (:N)) CREATE (m:M)");
  std::get<Clause::Foreach>(q.clauses[0].kind).list = Expression::Literal{ints({1, 2})};
  RowSet rows = execute_mutation(h.graph, q.clauses, RowSet{}, h.ctx, h.stats, h.profile);
  EXPECT_EQ(h.stats.nodes_created, 3u);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_FALSE(rows.rows[0].projected_value("x"));
}

TEST(ForeachClauseTest, TheElementIsBoundForTheBody) {
  WriteHarness h;
  h.run("UNWIND [1, 2] AS r FOREACH (x IN [1, 2, 3] | CREATE (:N {v: x * r}))");
  EXPECT_EQ(h.stats.nodes_created, 6u);
  std::int64_t sum = 0;
  for (std::uint32_t n : h.nodes_of("N")) sum += h.field(n, "v").as_int64();
  EXPECT_EQ(sum, 18);
  EXPECT_EQ(engine_error([&] { h.run("FOREACH (x IN 5 | CREATE (:N))"); }).message(),
            "FOREACH expects a list, got Int64");
}

}  // namespace
}  // namespace tovlex::cypher
