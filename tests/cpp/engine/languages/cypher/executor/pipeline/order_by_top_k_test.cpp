// RETURN ... ORDER BY ... LIMIT k through the bounded top-k steps (over incoming rows, or over the
// candidates of a single node scan) gives exactly the rows, columns
// and failures of the plain RETURN, full sort and LIMIT.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/executor/pipeline/return_clause.h"
#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/languages/cypher/planner/plan_cache.h"
#include "engine/languages/cypher/planner/warning_policy.h"
#include "pipeline_test_support.h"

namespace tovlex::cypher {
namespace {

struct Outcome {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  std::string error;
  bool fused = false;
};

// Plans `text` as the execute entries do, with the top-k pass on or off, and runs the plan.
Outcome plan_and_run(const DirGraph& g, std::string_view text, bool fusion, const ParamMap& params,
                     bool parallel = false) {
  DirGraphPlanningView view(g);
  PlanOptions options;
  options.params = params;
  if (!fusion) options.disabled_passes = NameSet{"fuse_order_by_top_k", "fuse_node_scan_top_k"};
  PreparedQuery prepared = plan_cache_get_or_plan(view, text, options);
  Outcome out;
  for (const Clause& c : prepared.plan->clauses)
    out.fused = out.fused || c.is<Clause::FusedOrderByTopK>() || c.is<Clause::FusedNodeScanTopK>();
  const ParamMap& run_params = prepared.params.empty() ? params : prepared.params;
  CypherExecutor exec(g, run_params);
  exec.parallel = parallel;
  try {
    QueryResult r = execute_parsed_query(exec, *prepared.plan);
    out.columns = r.columns;
    out.rows = r.rows;
  } catch (const EngineError& e) {
    out.error = e.message();
  }
  return out;
}

class OrderByTopK : public ::testing::Test {
 protected:
  void SetUp() override { set_query_warning_policy("silent"); }
  void TearDown() override { set_query_warning_policy("stderr"); }
  testing::SocialGraph social;
  const DirGraph& g = social.graph;
};

struct Case {
  const char* text;
  bool fuses;
};

TEST_F(OrderByTopK, SameAnswerWithAndWithoutTheFusion) {
  const std::vector<Case> cases = {
      // Directions and null placement (Dave has no age).
      {"MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY age DESC LIMIT 3", true},
      {"MATCH (n:Person) RETURN n.name AS name, n.age AS age ORDER BY age LIMIT 3", true},
      {"MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age DESC NULLS LAST LIMIT 2", true},
      {"MATCH (n:Person) RETURN n.name, n.age ORDER BY n.age ASC NULLS FIRST LIMIT 2", true},
      // LIMIT 1, a limit above the row count, and no incoming rows.
      {"MATCH (n:Person) RETURN n.name ORDER BY n.name LIMIT 1", true},
      {"MATCH (n) RETURN n.name AS name ORDER BY name DESC LIMIT 100", true},
      {"UNWIND [] AS x RETURN x ORDER BY x LIMIT 3", true},
      {"MATCH (n:Nobody) RETURN n.name AS name ORDER BY name LIMIT 3", true},
      // Ties keep the incoming order, in both directions and across several keys.
      {"UNWIND [[1, 'a'], [0, 'b'], [1, 'c'], [0, 'd'], [1, 'e']] AS p RETURN p[1] AS s "
       "ORDER BY p[0] LIMIT 3", true},
      {"UNWIND [[1, 'a'], [0, 'b'], [1, 'c'], [0, 'd'], [1, 'e']] AS p RETURN p[1] AS s "
       "ORDER BY p[0] DESC LIMIT 4", true},
      {"UNWIND range(1, 20) AS x RETURN x % 3 AS m, x ORDER BY m DESC, x LIMIT 5", true},
      {"UNWIND range(1, 20) AS x RETURN x % 4 AS m, x ORDER BY m, x DESC LIMIT 7", true},
      // Mixed value kinds, floats with NaN, Int64 against Float64.
      {"UNWIND [1, 'a', null, [1], 2.5, true, {k: 1}] AS x RETURN x ORDER BY x LIMIT 5", true},
      {"UNWIND [1.5, 0.0 / 0.0, -2.0, 2, 0.0 / 0.0, 2.0] AS x RETURN x ORDER BY x LIMIT 5", true},
      {"UNWIND [1.5, 0.0 / 0.0, -2.0, 2, 2.0] AS x RETURN x ORDER BY x DESC LIMIT 3", true},
      // Keys that are not returned, and keys that read variables the RETURN drops.
      {"MATCH (n:Person) RETURN n.name AS name ORDER BY n.age DESC LIMIT 2", true},
      {"UNWIND [5, 3, 9, 1] AS x WITH x, x * 2 AS y RETURN y ORDER BY x DESC LIMIT 2", true},
      {"UNWIND [3, 1, 2] AS x RETURN x + 1 ORDER BY x + 1 DESC LIMIT 2", true},
      // Whole nodes and relationships, and the bindings the rows keep.
      {"MATCH (n:Person) RETURN n ORDER BY n.name DESC LIMIT 2", true},
      {"MATCH (a)-[r:KNOWS]->(b) RETURN a.name, b.name, r.since ORDER BY r.since DESC LIMIT 2",
       true},
      {"MATCH (a)-[r:KNOWS]->(b) RETURN r ORDER BY a.name, b.name LIMIT 3", true},
      // A first clause computes from one empty row.
      {"RETURN 1 AS x, 2 AS y ORDER BY x LIMIT 1", true},
      // Parameters in keys and items.
      {"UNWIND range(1, 9) AS x RETURN x, x * $f AS y ORDER BY abs(x - $pivot) LIMIT 3", true},
      // A key naming an item whose alias shadows the variable it reads: the item's own value.
      {"UNWIND [1, 2, 3] AS x RETURN -x AS x ORDER BY x LIMIT 2", true},
      // Not fused, and still the same answer.
      {"MATCH (n:Person) RETURN n.age AS age ORDER BY age + 1 LIMIT 2", false},
      {"UNWIND [3, 1, 2] AS v RETURN v * 10 AS a ORDER BY CASE WHEN a > 15 THEN 0 ELSE 1 END, a "
       "LIMIT 2", false},
      {"UNWIND [2, 1] AS x RETURN x ORDER BY x LIMIT 0", false},
      {"UNWIND [2, 3, 1] AS x RETURN x ORDER BY x LIMIT $k", false},
      {"UNWIND [1, 1, 2] AS x RETURN DISTINCT x ORDER BY x DESC LIMIT 2", false},
      {"UNWIND [1, 1, 2] AS x RETURN x, count(*) AS c ORDER BY c DESC LIMIT 1", false},
      {"UNWIND [3, 1] AS x RETURN * ORDER BY x LIMIT 1", false},
  };
  ParamMap params;
  params.emplace("f", Value::int64(3));
  params.emplace("pivot", Value::int64(5));
  params.emplace("k", Value::int64(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome fused = plan_and_run(g, c.text, true, params);
    const Outcome plain = plan_and_run(g, c.text, false, params);
    EXPECT_EQ(fused.fused, c.fuses);
    EXPECT_FALSE(plain.fused);
    EXPECT_EQ(fused.error, "");
    EXPECT_EQ(plain.error, "");
    EXPECT_EQ(fused.columns, plain.columns);
    EXPECT_EQ(fused.rows, plain.rows);
  }
}

TEST_F(OrderByTopK, SameAnswerOverManyRowsInParallel) {
  // Enough rows for the parallel projection and key computation of the plain plan, with many
  // ties so that the order among equal keys matters.
  const char* text =
      "UNWIND range(1, 12000) AS x RETURN x % 97 AS m, x ORDER BY m DESC LIMIT 300";
  const Outcome fused = plan_and_run(g, text, true, {}, true);
  const Outcome plain = plan_and_run(g, text, false, {}, true);
  EXPECT_TRUE(fused.fused);
  ASSERT_EQ(fused.rows.size(), 300u);
  EXPECT_EQ(fused.rows, plain.rows);
}

TEST_F(OrderByTopK, FailingKeysBehaveAsInThePlainPlan) {
  const std::vector<Case> cases = {
      // A key that is a returned column fails the projection, so it fails here too.
      {"UNWIND [1, -9223372036854775807 - 1, 3] AS x RETURN x, -x AS y ORDER BY y LIMIT 2", true},
      // A key of its own that cannot be evaluated fails the statement as well.
      {"UNWIND [1, -9223372036854775807 - 1, 3, 0] AS x RETURN x ORDER BY -x LIMIT 3", true},
      {"UNWIND [1, -9223372036854775807 - 1, 3, 0] AS x RETURN x ORDER BY -x DESC LIMIT 3", true},
      // An item that fails on a row the limit does not keep still fails the projection.
      {"UNWIND [1, 0, 3] AS x RETURN x, 6 / x AS y ORDER BY x DESC LIMIT 1", true},
      {"MATCH (n:Person) RETURN n.name, 100 / (n.age - 35) AS r ORDER BY n.name LIMIT 1", true},
      // A later key that stands for a failing item is computed even when the first key already
      // drops the row.
      {"UNWIND [3, 5, 0, 2] AS x RETURN x, 6 / x AS y ORDER BY x DESC, y LIMIT 1", true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text);
    const Outcome fused = plan_and_run(g, c.text, true, {});
    const Outcome plain = plan_and_run(g, c.text, false, {});
    EXPECT_EQ(fused.fused, c.fuses);
    EXPECT_FALSE(plain.error.empty());
    EXPECT_EQ(fused.error, plain.error);
    EXPECT_EQ(fused.columns, plain.columns);
    EXPECT_EQ(fused.rows, plain.rows);
  }
}

TEST_F(OrderByTopK, ExplainShowsTheFusedStepAndThePass) {
  DirGraphPlanningView view(g);
  PreparedQuery prepared =
      plan_cache_get_or_plan(view, "EXPLAIN UNWIND [1] AS x RETURN x ORDER BY x LIMIT 1", {});
  DirGraphExplainView explain_view(g);
  QueryResult r = executor::explain_plan_rows(*prepared.plan, explain_view);
  std::string text;
  for (const auto& row : r.rows) {
    for (const Value& v : row) {
      if (v.is_string()) text += std::string(v.as_str()) + "\n";
    }
  }
  EXPECT_NE(text.find("FusedOrderByTopK"), std::string::npos) << text;
  EXPECT_NE(text.find("fuse_order_by_top_k"), std::string::npos) << text;
}

// The step itself, for what the statement level cannot show.
class OrderByTopKStep : public OrderByTopK {
 protected:
  RowSet rows_of(const std::vector<std::int64_t>& xs) {
    RowSet rows;
    for (std::int64_t x : xs) {
      ResultRow row;
      row.bind_node("n", social.alice);
      row.bind_value("x", Value::int64(x));
      row.bind_value("old", Value::string("dropped"));
      rows.rows.push_back(std::move(row));
    }
    return rows;
  }
  std::vector<ReturnItem> items() {
    return {ReturnItem{Expression::Variable{"x"}, std::nullopt},
            ReturnItem{Expression::Literal{Value::int64(1)}, std::string("one")}};
  }
  // A key standing for item 0 that cannot be evaluated on an Int64.
  std::vector<FusedSortKey> failing_keys() {
    return {FusedSortKey{0, Expression::PropertyAccess{"x", "p"}, true, true}};
  }
};

TEST_F(OrderByTopKStep, LimitZeroAndNoRowsEvaluateNothing) {
  CypherExecutor exec(g, ParamMap{});
  for (auto [limit, xs] : {std::pair{std::uint64_t{0}, std::vector<std::int64_t>{1, 2}},
                           std::pair{std::uint64_t{3}, std::vector<std::int64_t>{}}}) {
    RowSet out =
        pipeline::execute_order_by_top_k(exec, items(), failing_keys(), limit, rows_of(xs));
    EXPECT_EQ(out.columns, (std::vector<std::string>{"x", "one"}));
    EXPECT_TRUE(out.rows.empty());
    EXPECT_FALSE(out.lazy_items);
  }
}

TEST_F(OrderByTopKStep, PassedDeadlineFailsBeforeAnyRowIsScanned) {
  CypherExecutor exec(g, ParamMap{});
  exec.deadline = pipeline_test::expired_deadline();
  const std::string timeout = [&] {
    try {
      check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    } catch (const EngineError& e) {
      return e.message();
    }
    return std::string();
  }();
  ASSERT_FALSE(timeout.empty());
  try {
    pipeline::execute_order_by_top_k(exec, items(), failing_keys(), 1, rows_of({1}));
    FAIL() << "no failure";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), timeout);
  }
}

TEST_F(OrderByTopKStep, OutputRowsHoldTheItemsAndTheSourceBindings) {
  CypherExecutor exec(g, ParamMap{});
  std::vector<FusedSortKey> keys = {FusedSortKey{0, Expression::Variable{"x"}, false, false}};
  RowSet out = pipeline::execute_order_by_top_k(exec, items(), keys, 2, rows_of({4, 9, 1, 9}));
  ASSERT_EQ(out.rows.size(), 2u);
  for (const ResultRow& row : out.rows) {
    ASSERT_EQ(row.projected.size(), 2u);
    EXPECT_EQ(row.projected[0].name, "x");
    EXPECT_EQ(row.projected[0].value, Value::int64(9));
    EXPECT_EQ(row.projected[1].name, "one");
    EXPECT_EQ(row.node_binding("n"), social.alice);
  }
}

}  // namespace
}  // namespace tovlex::cypher

namespace tovlex::cypher {
namespace {

// An ORDER BY after an aggregating RETURN that names an aggregate by its expression must sort by
// that aggregate, although two different CASE sums share one display text ("sum(CASE)"), once
// with both aliased and once with the other one owning that text as its column.
TEST(AggregateOrderKey, OrderByNamesTheAggregateItself) {
  testing::SocialGraph social;
  const std::string rows =
      "UNWIND [[1, true], [1, true], [2, false], [2, false], [2, false], [1, false]] AS p ";
  const std::string order = " ORDER BY sum(CASE WHEN p[1] THEN 0 ELSE 1 END) DESC";
  for (const std::string& items :
       {std::string("RETURN p[0] AS k, sum(CASE WHEN p[1] THEN 1 ELSE 0 END) AS t, "
                    "sum(CASE WHEN p[1] THEN 0 ELSE 1 END) AS f"),
        std::string("RETURN p[0] AS k, sum(CASE WHEN p[1] THEN 1 ELSE 0 END), "
                    "sum(CASE WHEN p[1] THEN 0 ELSE 1 END) AS f")}) {
    SCOPED_TRACE(items);
    QueryResult r = pipeline_test::run(social.graph, rows + items + order);
    ASSERT_EQ(r.rows.size(), 2u);
    // Group 2 has three false rows, group 1 one.
    EXPECT_EQ(r.rows[0][0], Value::int64(2));
    EXPECT_EQ(r.rows[1][0], Value::int64(1));
  }
}

}  // namespace
}  // namespace tovlex::cypher
