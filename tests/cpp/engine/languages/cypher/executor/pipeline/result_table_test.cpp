/*
 * Checks the steps between executed rows and a finished query result: building the table,
 * recording row limits, expanding stars, dropping duplicates, projecting and sorting. Inputs are
 * row sets and clauses put together by hand and passed straight to the pipeline functions, so no
 * query text is parsed here. The fixture tests share one graph and one executor within a test, and
 * some change the executor's deadline or parallel flag between calls, so statement order matters
 * there. Large row sets carry their own index as the value, which lets a test prove both the count
 * and the order.
 */
#include "engine/languages/cypher/executor/pipeline/result_table.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/pipeline/pipeline_driver.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/planner/warning_policy.h"
#include "pipeline_test_support.h"
#include "test_support/engine_error.h"

namespace tovlex::cypher::pipeline {
namespace {

// Entries go straight onto `projected` in the order given, with no merging of equal names. Tests
// rely on that order, for instance to show that cells are found by name rather than by position.
ResultRow row_of(std::vector<std::pair<std::string, Value>> values) {
  ResultRow row;
  for (auto& [name, value] : values) row.projected.push_back({name, std::move(value)});
  return row;
}

// Row i holds x = i, so a reordered or lost row shows up as a wrong value at its index. With n = 0
// the result still has the column x.
RowSet numbered_rows(std::size_t n) {
  RowSet rows;
  for (std::size_t i = 0; i < n; ++i)
    rows.rows.push_back(row_of({{"x", Value::int64(static_cast<std::int64_t>(i))}}));
  rows.columns = {"x"};
  return rows;
}

// GoogleTest builds a new fixture object for each test, so an expired deadline or a changed flag
// on `exec` does not reach the next test.
class ResultTable : public ::testing::Test {
 protected:
  testing::SocialGraph social;
  CypherExecutor exec{social.graph, params};
  ParamMap params;
};

TEST_F(ResultTable, CellsComeFromProjectedValuesByColumnName) {
  RowSet rows;
  // Stored as b, a while the columns ask for a, b: a positional copy would give 2, 1 instead of 1,
  // 2.
  rows.rows.push_back(row_of({{"b", Value::int64(2)}, {"a", Value::int64(1)}}));
  rows.rows.push_back(row_of({{"a", Value::int64(3)}}));
  rows.columns = {"a", "b", "a"};
  QueryResult r = build_result_table(exec, std::move(rows));
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "b", "a"}));
  // A repeated column gets the value in its first place only; a missing value reads as Null.
  EXPECT_EQ(r.rows, (std::vector<std::vector<Value>>{
                        {Value::int64(1), Value::int64(2), Value::null()},
                        {Value::int64(3), Value::null(), Value::null()}}));
  EXPECT_FALSE(r.diagnostics);
  EXPECT_FALSE(r.profile);
  EXPECT_FALSE(r.lazy);
}

// The first row alone decides the columns, drawn from its bindings as well as its projected
// values. "R" precedes "n" and "z" because uppercase letters have lower byte values. `later`,
// bound only in the second row, gets no column, and `z`, absent there, reads as Null. A bound node
// shows up as its name string.
TEST_F(ResultTable, WithoutColumnsTheFirstRowNamesThemInByteOrder) {
  EXPECT_TRUE(build_result_table(exec, RowSet{}).columns.empty());

  RowSet rows;
  ResultRow first = row_of({{"z", Value::int64(9)}});
  first.bind_node("n", social.alice);
  first.bind_edge("R", EdgeBinding{std::nullopt, social.alice, social.bob, 0});
  rows.rows.push_back(std::move(first));
  ResultRow second;
  second.bind_node("n", social.acme);
  second.bind_node("later", social.bob);
  rows.rows.push_back(std::move(second));

  QueryResult r = build_result_table(exec, std::move(rows));
  EXPECT_EQ(r.columns, (std::vector<std::string>{"R", "n", "z"}));
  EXPECT_EQ(r.rows, (std::vector<std::vector<Value>>{
                        {Value::null(), Value::string("Alice"), Value::int64(9)},
                        {Value::null(), Value::string("Acme"), Value::null()}}));
}

// Setting `lazy_items` makes the table deferred: `rows` stays empty while `row_count()` still
// reports the pending row. The graph id and change counter are recorded with the items, tying the
// deferred result to the graph state it was built from.
TEST_F(ResultTable, DeferredProjectionKeepsRowsAndStampsTheGraph) {
  RowSet rows;
  ResultRow row;
  row.bind_node("n", social.carol);
  rows.rows.push_back(std::move(row));
  rows.columns = {"n.name"};
  rows.lazy_items = std::vector<ReturnItem>{
      ReturnItem{Expression::PropertyAccess{"n", "name"}, std::nullopt}};
  QueryResult r = build_result_table(exec, std::move(rows));
  ASSERT_TRUE(r.lazy);
  EXPECT_TRUE(r.rows.empty());
  EXPECT_EQ(r.row_count(), 1u);
  EXPECT_EQ(r.columns, (std::vector<std::string>{"n.name"}));
  EXPECT_EQ(r.lazy->graph_id, social.graph.instance_id);
  EXPECT_EQ(r.lazy->snapshot_version, social.graph.change_counter);
  EXPECT_EQ(r.lazy->items.size(), 1u);
}

TEST_F(ResultTable, LargeTablesKeepRowOrderAndSampleTheDeadline) {
  QueryResult r = build_result_table(exec, numbered_rows(5000));
  ASSERT_EQ(r.rows.size(), 5000u);
  for (std::size_t i = 0; i < r.rows.size(); ++i)
    ASSERT_EQ(r.rows[i][0], Value::int64(static_cast<std::int64_t>(i)));

  // Set only after the 5000-row build above, which has to finish. The next two calls pin the
  // sampling step: 4095 rows complete despite the expired deadline, while 4096 rows reach a check
  // and fail.
  exec.deadline = pipeline_test::expired_deadline();
  EXPECT_EQ(build_result_table(exec, numbered_rows(4095)).rows.size(), 4095u);
  EngineError e = test_support::engine_error([&] { build_result_table(exec, numbered_rows(4096)); });
  EXPECT_EQ(e.message(), std::string(kQueryTimedOutHintText));
}

// Three outcomes: none creates no diagnostics at all, kept stores the limit without a total or a
// warning, and cut stores both numbers and adds a warning.
TEST(RowLimitWarning, RecordsTheOutcome) {
  QueryResult none;
  row_limit_warning(none, RowLimitOutcome::none());
  EXPECT_FALSE(none.diagnostics);

  QueryResult kept;
  row_limit_warning(kept, RowLimitOutcome::kept(5));
  ASSERT_TRUE(kept.diagnostics);
  EXPECT_EQ(kept.diagnostics->row_limit, 5u);
  EXPECT_FALSE(kept.diagnostics->total_rows);
  EXPECT_TRUE(kept.diagnostics->warnings.empty());

  // The policy is global state, so it is put back right after the call and before the checks. The
  // warning must still be recorded in the diagnostics under "silent".
  set_query_warning_policy("silent");
  QueryResult cut;
  // An existing warning shows that the truncation message is appended and does not replace the
  // list.
  cut.ensure_diagnostics().warnings.push_back("earlier");
  row_limit_warning(cut, RowLimitOutcome::cut(10, 12345));
  set_query_warning_policy("stderr");
  EXPECT_EQ(cut.diagnostics->row_limit, 10u);
  EXPECT_EQ(cut.diagnostics->total_rows, 12345u);
  EXPECT_EQ(cut.diagnostics->warnings,
            (std::vector<std::string>{"earlier", row_limit_truncation_message(10, 12345)}));
  EXPECT_EQ(row_limit_truncation_message(10, 12345),
            "Result truncated by row_limit: showing 10 of 12345 rows. Raise row_limit, or add "
            "ORDER BY/LIMIT so the rows you keep are the ones you meant to keep.");
}

// Expansion lists projected names first, then nodes, edges and paths. `__hidden` is dropped, yet a
// lone `_` is kept. Without an unaliased star the function returns no value, which tells the
// caller to use the items as they are.
TEST(ProjectionHelpers, StarExpansion) {
  ResultRow first = row_of({{"x", Value::int64(1)}, {"__hidden", Value::int64(2)}, {"_", Value::int64(3)}});
  first.bind_node("n", 0);
  first.bind_node("x", 1);  // repeats a projected name: listed once
  first.bind_edge("r", EdgeBinding{});
  first.bind_path("p", PathBinding{});
  auto star = [] { return ReturnItem{Expression::Star{}, std::nullopt}; };
  auto names = [](const std::vector<ReturnItem>& items) {
    return projection_column_names(items);
  };

  EXPECT_FALSE(expand_star_items({ReturnItem{Expression::Variable{"x"}, std::nullopt}}, first));
  EXPECT_EQ(names(*expand_star_items({star()}, first)),
            (std::vector<std::string>{"x", "_", "n", "r", "p"}));
  // Names given by other items are left out, wherever the star stands; a second star adds
  // nothing new.
  EXPECT_EQ(names(*expand_star_items(
                {star(), ReturnItem{Expression::Literal{Value::int64(0)}, std::string("n")},
                 star()},
                first)),
            (std::vector<std::string>{"x", "_", "r", "p", "n"}));
  // An aliased star is an ordinary item.
  EXPECT_FALSE(expand_star_items({ReturnItem{Expression::Star{}, std::string("s")}}, first));
}

// Six rows shrink to four. Rows 1 and 2 share the key (NaN, 1) although their values are stored in
// opposite order, and rows 3 and 4 are both (Null, Null). Int64 1 and Float64 1.0 stay separate
// keys, so the last two rows both survive.
TEST(ProjectionHelpers, DistinctKeepsFirstRowsAndTreatsNaNAsEqual) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ResultRow> rows;
  rows.push_back(row_of({{"a", Value::float64(nan)}, {"b", Value::int64(1)}}));
  rows.push_back(row_of({{"b", Value::int64(1)}, {"a", Value::float64(nan)}}));
  rows.push_back(row_of({{"a", Value::null()}}));
  rows.push_back(row_of({{"b", Value::null()}}));
  rows.push_back(row_of({{"a", Value::int64(1)}, {"b", Value::int64(1)}}));
  rows.push_back(row_of({{"a", Value::float64(1.0)}, {"b", Value::int64(1)}}));
  keep_distinct_rows(rows, {"a", "b"});
  ASSERT_EQ(rows.size(), 4u);
  // NaN compares unequal to itself, so an equality check on the value could not pass here.
  EXPECT_TRUE(std::isnan(rows[0].projected_value("a")->as_float64()));
  // A missing column and a stored Null are the same key.
  EXPECT_TRUE(rows[1].projected_value("a")->is_null());
  EXPECT_EQ(*rows[2].projected_value("a"), Value::int64(1));
  EXPECT_EQ(*rows[3].projected_value("a"), Value::float64(1.0));
}

// Gives these tests their own suite name while reusing the graph and executor set up by the base
// fixture.
class ProjectionRuns : public ResultTable {};

// Trace for `y`: the input holds 0, the first item writes a = 1, the second writes 5, and 5
// remains. Carrying `y` does not bring back the 0, `k` is copied as 2, and `missing` adds no
// entry. `a` disappears because it is neither projected under that name nor carried.
TEST_F(ProjectionRuns, ItemsReplaceValuesButKeepBindingsAndCarriedNames) {
  ReturnClause clause;
  clause.items.push_back(ReturnItem{Expression::Variable{"a"}, std::string("y")});
  clause.items.push_back(ReturnItem{Expression::Literal{Value::int64(5)}, std::string("y")});
  RowSet rows;
  ResultRow row = row_of({{"a", Value::int64(1)}, {"k", Value::int64(2)}, {"y", Value::int64(0)}});
  row.bind_node("n", social.bob);
  rows.rows.push_back(std::move(row));
  const std::vector<std::string> carry{"k", "y", "missing"};
  RowSet out = execute_projection(exec, clause, std::move(rows), &carry);
  ASSERT_EQ(out.rows.size(), 1u);
  EXPECT_EQ(out.columns, (std::vector<std::string>{"y", "y"}));
  // The repeated name keeps one entry with the later value; a carried name the items define
  // keeps the projected value.
  EXPECT_EQ(out.rows[0].projected,
            (NamedBindings<Value>{{"y", Value::int64(5)}, {"k", Value::int64(2)}}));
  EXPECT_EQ(out.rows[0].node_binding("n"), social.bob);
}

TEST_F(ProjectionRuns, LargeProjectionsMatchTheSequentialOrderAndSampleTheDeadline) {
  ReturnClause clause;
  clause.items.push_back(ReturnItem{
      Expression::Multiply{Box<Expression>(Expression::Variable{"x"}),
                           Box<Expression>(Expression::Literal{Value::int64(2)})},
      std::string("d")});
  RowSet out = execute_projection(exec, clause, numbered_rows(5000), nullptr);
  ASSERT_EQ(out.rows.size(), 5000u);
  for (std::size_t i = 0; i < out.rows.size(); ++i)
    ASSERT_EQ(*out.rows[i].projected_value("d"), Value::int64(2 * static_cast<std::int64_t>(i)));

  // Ten rows finish under the expired deadline because the check is sampled by row count; 5000
  // rows are enough to reach it.
  exec.deadline = pipeline_test::expired_deadline();
  EXPECT_EQ(execute_projection(exec, clause, numbered_rows(10), nullptr).rows.size(), 10u);
  EngineError e = test_support::engine_error(
      [&] { execute_projection(exec, clause, numbered_rows(5000), nullptr); });
  EXPECT_EQ(e.message(), std::string(kQueryTimedOutHintText));
}

// The column name is still worked out from the expression, but `projected` stays empty and the
// clause's items travel with the row set for later evaluation.
TEST_F(ProjectionRuns, LazyEligibleReturnDefersEverything) {
  ReturnClause clause;
  clause.items.push_back(ReturnItem{Expression::PropertyAccess{"n", "name"}, std::nullopt});
  clause.lazy_eligible = true;
  RowSet rows;
  ResultRow row;
  row.bind_node("n", social.alice);
  rows.rows.push_back(std::move(row));
  // Nothing is evaluated, so this works without the evaluator.
  RowSet out = execute_projection(exec, clause, std::move(rows), nullptr);
  EXPECT_EQ(out.columns, (std::vector<std::string>{"n.name"}));
  ASSERT_TRUE(out.lazy_items);
  EXPECT_EQ(*out.lazy_items, clause.items);
  EXPECT_TRUE(out.rows[0].projected.empty());
}

// The key x % 7 has only seven values over 6000 rows, so nearly every comparison could be a tie.
// An unstable parallel sort would therefore differ from the sequential result.
TEST_F(ProjectionRuns, ParallelSortKeysGiveTheSequentialOrder) {
  OrderByClause order;
  order.items.push_back(OrderItem{
      Expression::Modulo{Box<Expression>(Expression::Variable{"x"}),
                         Box<Expression>(Expression::Literal{Value::int64(7)})},
      false, std::nullopt});
  Clause clause = Clause::OrderBy{order};
  auto sorted = [&](bool parallel) {
    exec.parallel = parallel;
    RowSet out = execute_clause(exec, clause, numbered_rows(6000));
    std::vector<Value> xs;
    for (const ResultRow& r : out.rows) xs.push_back(*r.projected_value("x"));
    return xs;
  };
  const std::vector<Value> sequential = sorted(false);
  EXPECT_EQ(sorted(true), sequential);
  // Descending by x % 7, ties in input order.
  EXPECT_EQ(sequential[0], Value::int64(6));
  EXPECT_EQ(sequential[1], Value::int64(13));
  // The last row is the largest x with remainder 0. Since 5999 = 7 * 857, that is 5999 itself.
  EXPECT_EQ(sequential.back(), Value::int64(5999 - 5999 % 7));
}

}  // namespace
}  // namespace tovlex::cypher::pipeline
