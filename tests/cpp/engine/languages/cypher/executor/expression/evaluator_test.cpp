/*
 * Checks what expressions evaluate to against one row, and how evaluation fails. Most tests parse
 * a text, run it through a CypherExecutor over the social graph, and compare the value or the
 * error message; trees the parser would not give are built by hand. Others set the executor's
 * budget, deadline or cancel flag first and check when these end the work. The last group drives
 * the helpers behind COUNT subqueries, which charge rows to the budget and filter them by a WHERE.
 */
#include "engine/languages/cypher/executor/expression/evaluator.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_test_support.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/stack.h"

namespace tovlex::cypher {
namespace {

using eval_test::failure_of;
using eval_test::parse_expr;
using eval_test::parse_pred;

class EvaluatorTest : public ::testing::Test {
 protected:
  // Parameters carry values that are awkward to write as literals: the smallest 64-bit integer, a
  // negative zero and a node id. Names such as absent are not set, so reading them fails.
  EvaluatorTest() {
    params["min"] = Value::int64(std::numeric_limits<std::int64_t>::min());
    params["negzero"] = Value::float64(-0.0);
    params["nothing"] = Value::null();
    params["list"] = Value::list({Value::int64(10), Value::int64(20)});
    params["uid"] = Value::unique_id(7);
  }

  Value eval(std::string_view text, const ResultRow& row = ResultRow()) {
    CypherExecutor exec(social.graph, params);
    return exec.evaluate_expression(parse_expr(text), row);
  }
  // Takes a finished tree, for nodes and depths that do not come from parsed text.
  Value eval_expr(const Expression& e, const ResultRow& row = ResultRow()) {
    CypherExecutor exec(social.graph, params);
    return exec.evaluate_expression(e, row);
  }
  // Gives "" when evaluation succeeds, so comparing with an expected message also proves that
  // something was thrown.
  std::string failure(std::string_view text, const ResultRow& row = ResultRow()) {
    return failure_of([&] { eval(text, row); });
  }

  testing::SocialGraph social;
  ParamMap params;
};

TEST_F(EvaluatorTest, ValuesOfOperatorsAndLiterals) {
  struct Case {
    const char* text;
    Value want;
  };
  // Integer operands keep integer results, so 7 / 2 drops the fraction and gives 3, while one
  // float operand makes 1.5 + 1 a float. Negating a text gives null, not an error.
  const std::vector<Case> cases = {
      {"1 + 2 * 3", Value::int64(7)},
      {"7 - 10", Value::int64(-3)},
      {"7 / 2", Value::int64(3)},
      {"7 % 4", Value::int64(3)},
      {"1.5 + 1", Value::float64(2.5)},
      {"-(3)", Value::int64(-3)},
      {"-(2.5)", Value::float64(-2.5)},
      {"-('text')", Value::null()},
      // A node id computes as the integer it is, like an id CREATE wrote as an Int64.
      {"-$uid", Value::int64(-7)},
      {"$uid + 1", Value::int64(8)},
      {"2 - $uid", Value::int64(-5)},
      {"-(null)", Value::null()},
      {"[1, 'a', null]", Value::list({Value::int64(1), Value::string("a"), Value::null()})},
      {"[]", Value::list(ValueList())},
      {"$nothing", Value::null()},
      {"$list", Value::list({Value::int64(10), Value::int64(20)})},
      {"null + 1", Value::null()},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.text), c.want) << c.text;
}

TEST_F(EvaluatorTest, FailuresKeepTheirMessages) {
  EXPECT_EQ(failure("$absent"), "Missing parameter: $absent");
  // The smallest value is -2^63, and its negation 2^63 is one more than the largest 64-bit
  // integer.
  EXPECT_EQ(failure("-$min"),
            "Integer overflow in negation: -(-9223372036854775808) is outside the 64-bit integer "
            "range");
  EXPECT_EQ(failure("7 % 0"), "Integer modulo by zero");
  EXPECT_EQ(failure("1 / 0"), "Integer division by zero");
  // The left operand's failure wins; nothing after it is evaluated.
  EXPECT_EQ(failure("$first + $second"), "Missing parameter: $first");
  // A failure deep inside a list ends the whole list.
  EXPECT_EQ(failure("[1, [2, $gone]]"), "Missing parameter: $gone");
}

TEST_F(EvaluatorTest, NegatingNegativeZeroGivesPositiveZero) {
  const Value v = eval("-$negzero");
  ASSERT_TRUE(v.is_float64());
  EXPECT_EQ(v.as_float64(), 0.0);
  // The comparison above cannot tell the two zeros apart, since 0.0 == -0.0; the sign bit can.
  EXPECT_FALSE(std::signbit(v.as_float64()));
}

// The star reads nothing from the row: even an empty row gives 1.
TEST_F(EvaluatorTest, StarIsOne) { EXPECT_EQ(eval_expr(Expression(Expression::Star{})), Value::int64(1)); }

TEST_F(EvaluatorTest, NullTestsNeverGiveNull) {
  const Expression null_lit = Expression::Literal{Value::null()};
  const Expression one = Expression::Literal{Value::int64(1)};
  EXPECT_EQ(eval_expr(Expression::IsNull{null_lit}), Value::boolean(true));
  EXPECT_EQ(eval_expr(Expression::IsNull{one}), Value::boolean(false));
  EXPECT_EQ(eval_expr(Expression::IsNotNull{null_lit}), Value::boolean(false));
  EXPECT_EQ(eval_expr(Expression::IsNotNull{one}), Value::boolean(true));
}

TEST_F(EvaluatorTest, SimpleCase) {
  struct Case {
    const char* text;
    Value want;
  };
  const std::vector<Case> cases = {
      // Numbers match across integer and float.
      {"CASE 1.0 WHEN 1 THEN 'one' ELSE 'other' END", Value::string("one")},
      {"CASE 2 WHEN 1 THEN 'one' WHEN 2 THEN 'two' END", Value::string("two")},
      // A null operand matches nothing, not even a null WHEN value.
      {"CASE null WHEN null THEN 'null' ELSE 'else' END", Value::string("else")},
      {"CASE null WHEN 1 THEN 'one' END", Value::null()},
      // Lists compare member by member; a null member makes the comparison unknown: no match.
      {"CASE [1, 2] WHEN [1, 2] THEN 'same' ELSE 'differ' END", Value::string("same")},
      {"CASE [1, null] WHEN [1, null] THEN 'same' ELSE 'differ' END", Value::string("differ")},
      {"CASE 'a' WHEN 'b' THEN 1 END", Value::null()},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.text), c.want) << c.text;
}

TEST_F(EvaluatorTest, SimpleCaseStopsAtFirstMatchButEvaluatesEarlierWhens) {
  // The matching branch ends the walk: the failing later branch is never evaluated.
  EXPECT_EQ(eval("CASE 1 WHEN 1 THEN 'hit' WHEN $absent THEN 'x' END"), Value::string("hit"));
  // With a null operand the WHEN values are still evaluated in order.
  EXPECT_EQ(failure("CASE null WHEN $absent THEN 1 END"), "Missing parameter: $absent");
  // Only the selected result is evaluated.
  EXPECT_EQ(eval("CASE 2 WHEN 1 THEN $absent ELSE 'else' END"), Value::string("else"));
}

// null = 1 is unknown, and a branch is taken only on true, so the walk moves on to the next WHEN.
// When no branch is taken and there is no ELSE, the result is null.
TEST_F(EvaluatorTest, SearchedCaseSkipsNullConditions) {
  EXPECT_EQ(eval("CASE WHEN null = 1 THEN 'null' WHEN 1 = 1 THEN 'true' END"),
            Value::string("true"));
  EXPECT_EQ(eval("CASE WHEN 1 = 2 THEN 'a' END"), Value::null());
  EXPECT_EQ(eval("CASE WHEN 1 = 2 THEN 'a' ELSE 'b' END"), Value::string("b"));
}

TEST_F(EvaluatorTest, WindowFunctionOutsideProjectionFails) {
  // The remaining parts are left empty, so the failure comes from the kind of node and not from an
  // argument.
  const Expression w = Expression::WindowFunction{"row_number", {}, {}};
  EXPECT_EQ(failure_of([&] { eval_expr(w); }), "Window function must appear in RETURN/WITH clause");
}

TEST_F(EvaluatorTest, PropertyAccessAndVariablesReadTheRow) {
  ResultRow row;
  row.bind_node("n", social.alice);
  row.bind_value("k", Value::int64(2));
  // alice is 30 and k is 2, so the sum joins a property read from the graph with a value held in
  // the row.
  EXPECT_EQ(eval("n.age + k", row), Value::int64(32));
  EXPECT_EQ(eval("n.missing IS NULL", row), Value::boolean(true));
  // An unbound name reads as null, unlike a missing parameter, which fails.
  EXPECT_EQ(eval("unbound", row), Value::null());
}

TEST_F(EvaluatorTest, WholeQueriesEvaluateThroughThePipeline) {
  testing::SocialGraph graph;
  const QueryResult result = testing::run_read(
      graph.graph, "UNWIND [1, 2, 3] AS x RETURN x * 2 AS y, [v IN range(1, x) | v] AS r");
  ASSERT_EQ(result.rows.size(), 3u);
  // Row 2 holds x = 3, hence y = 6; row 1 holds x = 2, hence the list range(1, 2).
  EXPECT_EQ(result.rows[2][0], Value::int64(6));
  EXPECT_EQ(result.rows[1][1], Value::list({Value::int64(1), Value::int64(2)}));
}

TEST_F(EvaluatorTest, AggregateCallsReadTheValueStoredUnderTheirText) {
  const Expression call = parse_expr("count(n)");
  ResultRow row;
  // The key has to be the text that expression_to_text gives for the call, because evaluation
  // looks the finished aggregate up under that text.
  row.bind_value(expression_to_text(call), Value::int64(7));
  EXPECT_EQ(eval_expr(call, row), Value::int64(7));
  // Also as an operand of a larger expression.
  EXPECT_EQ(eval("count(n) + 1", row), Value::int64(8));
  // Without a stored value the call goes to the function dispatcher, which does not know it.
  EXPECT_NE(failure("count(n) + 1"), "");
}

TEST_F(EvaluatorTest, FunctionArgumentsAreEvaluatedLazilyAgainstTheRow) {
  ResultRow row;
  row.bind_value("s", Value::string("ab"));
  EXPECT_EQ(eval("toUpper(s)", row), Value::string("AB"));
  // coalesce stops at its first non-null argument, so the missing parameter is never read.
  EXPECT_EQ(eval("coalesce(null, 3, $absent)"), Value::int64(3));
  // With nothing but a null before it, the same parameter is now reached, and its failure comes
  // through.
  EXPECT_EQ(failure("coalesce(null, $absent)"), "Missing parameter: $absent");
}

TEST_F(EvaluatorTest, FunctionBudgetHooksUseTheQueryBudget) {
  CypherExecutor exec(social.graph, params);
  // range(1, 100) would produce 100 elements, far over a budget of 5. The checks look for both the
  // budget and the function in the message.
  exec.budget = std::make_shared<WorkBudget>(5);
  const std::string msg =
      failure_of([&] { exec.evaluate_expression(parse_expr("range(1, 100)"), ResultRow()); });
  EXPECT_NE(msg.find("max_work_units budget of 5"), std::string::npos) << msg;
  EXPECT_NE(msg.find("range()"), std::string::npos) << msg;
}

TEST_F(EvaluatorTest, DeepNestingDoesNotOverflowTheStack) {
  // Far deeper than the parser admits: built by hand, as rewrites could.
  Expression e = Expression::Literal{Value::int64(1)};
  // The number of negations is even, so the value comes back as 1; one step too many or too few
  // would give -1.
  for (int i = 0; i < 20000; ++i) e = Expression::Negate{Box<Expression>(std::move(e))};
  EXPECT_EQ(eval_expr(e), Value::int64(1));
  Expression sum = Expression::Literal{Value::int64(0)};
  // Builds a left-deep sum, 0 + 1 + 1 and so on, so that a two-operand node is tested at the same
  // depth as the one-operand chain.
  for (int i = 0; i < 20000; ++i) {
    sum = Expression::Add{Box<Expression>(std::move(sum)),
                          Box<Expression>(Expression(Expression::Literal{Value::int64(1)}))};
  }
  EXPECT_EQ(eval_expr(sum), Value::int64(20000));
  // The trees' own destructors recurse, and at the test code's optimisation level they need more
  // than a thread's default stack: they are torn down on a big one.
  auto teardown = [&] {
    // The locals take over the trees and are destroyed when the lambda ends, which is while the
    // big stack is in use. What remains in e and sum is cheap to destroy here.
    Expression gone_e(std::move(e));
    Expression gone_sum(std::move(sum));
  };
  // The runner takes a plain function pointer and a void pointer, so a lambda without captures
  // converts the pointer back and calls teardown.
  stack_detail::run_on_big_stack([](void* f) { (*static_cast<decltype(teardown)*>(f))(); },
                                 &teardown);
}

TEST_F(EvaluatorTest, NamedExpressionsKeepTheLastValueOfARepeatedName) {
  CypherExecutor exec(social.graph, params);
  std::vector<std::pair<std::string, Expression>> entries;
  entries.emplace_back("a", parse_expr("1"));
  entries.emplace_back("b", parse_expr("'x'"));
  entries.emplace_back("a", parse_expr("2"));
  const NamedValues out = evaluate_named_expressions(exec, entries, ResultRow());
  // Three entries give two names, and the later "a" replaces the value 1 with 2.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out.at("a"), Value::int64(2));
  EXPECT_EQ(out.at("b"), Value::string("x"));

  entries.emplace_back("c", parse_expr("$absent"));
  // One failing entry fails the call as a whole, although the entries before it evaluate.
  EXPECT_EQ(failure_of([&] { evaluate_named_expressions(exec, entries, ResultRow()); }),
            "Missing parameter: $absent");
}

TEST_F(EvaluatorTest, TimedListEvaluatesInOrderAndStopsWhenCancelled) {
  CypherExecutor exec(social.graph, params);
  const std::vector<Expression> exprs = {parse_expr("1"), parse_expr("'two'")};
  EXPECT_EQ(evaluate_expressions_timed(exec, exprs, ResultRow()),
            (std::vector<Value>{Value::int64(1), Value::string("two")}));
  // The flag is optional: emplace creates it, and the next line triggers it. A list of two
  // expressions is enough to notice it, without thousands of steps.
  exec.cancel.emplace();
  exec.cancel->cancel();
  EXPECT_EQ(failure_of([&] { evaluate_expressions_timed(exec, exprs, ResultRow()); }),
            "Query cancelled");
}

// ---- deadline and cancel checks ------------------------------------------------------------------

TEST_F(EvaluatorTest, DeadlineIsCheckedOnlyEvery4096Steps) {
  CypherExecutor exec(social.graph, params);
  const auto now = Deadline::Clock::now();
  // Both time points lie in the past, so the deadline has expired before the first check, and a
  // step that does not throw has not looked at the clock.
  exec.deadline = Deadline::at(now - std::chrono::seconds(2), now - std::chrono::seconds(1));
  // The neighbours of the multiples of 4096, where an off-by-one in the step test would show.
  for (std::uint32_t step : {1u, 4095u, 4097u, 8191u}) {
    EXPECT_NO_THROW(exec.check_deadline(step)) << step;
  }
  // Step 0 is a multiple too, so a loop that counts from 0 checks right at its start.
  for (std::uint32_t step : {0u, 4096u, 8192u}) {
    EXPECT_EQ(failure_of([&] { exec.check_deadline(step); }), std::string(kQueryTimedOutHintText))
        << step;
  }
}

TEST_F(EvaluatorTest, CancelIsReportedAtTheNextCheckingStepAndAfterATimeout) {
  CypherExecutor exec(social.graph, params);
  // 5000 steps pass two checking points, 0 and 4096, with neither a deadline nor a cancel flag
  // present.
  for (std::uint32_t step = 0; step < 5000; ++step) exec.check_deadline(step);  // neither set

  exec.cancel.emplace();
  // A flag that exists but has not been triggered lets a checking step pass.
  exec.check_deadline(0);
  exec.cancel->cancel();
  // Step 1 is no checking step, so the cancel goes unnoticed until 4096.
  EXPECT_NO_THROW(exec.check_deadline(1));
  EXPECT_EQ(failure_of([&] { exec.check_deadline(4096); }), "Query cancelled");

  // Late and cancelled: the timeout is reported.
  const auto now = Deadline::Clock::now();
  exec.deadline = Deadline::at(now - std::chrono::seconds(2), now - std::chrono::seconds(1));
  EXPECT_EQ(failure_of([&] { exec.check_deadline(0); }), std::string(kQueryTimedOutHintText));
}

TEST_F(EvaluatorTest, FarDeadlineDoesNotFail) {
  // 3,600,000 ms is one hour ahead, so step 0 does look at the deadline and finds time left.
  CypherExecutor exec(social.graph, params, Deadline::after_ms(3'600'000));
  EXPECT_NO_THROW(exec.check_deadline(0));
}

// ---- COUNT subquery helpers ----------------------------------------------------------------------

TEST_F(EvaluatorTest, MaterializedRowCheckAllowsTheLimitItself) {
  WorkBudget limited(5);
  EXPECT_NO_THROW(check_materialized_rows(limited, 5));
  EXPECT_EQ(failure_of([&] { check_materialized_rows(limited, 6); }),
            "Query produced 6 rows while executing COUNT subquery, exceeding the max_work_units "
            "budget of 5. Add a LIMIT clause or raise max_work_units.");
  // Without a budget the fixed ceiling of 10,000,000 rows applies, and like a budget it allows the
  // limit itself: the failure starts one row later.
  WorkBudget unlimited;
  EXPECT_NO_THROW(check_materialized_rows(unlimited, kRowSafetyCeiling));
  const std::string msg = failure_of([&] { check_materialized_rows(unlimited, kRowSafetyCeiling + 1); });
  EXPECT_EQ(msg.rfind("Query materialized 10000001 rows while executing COUNT subquery, exceeding "
                      "the safety ceiling of 10000000 rows",
                      0),
            0u)
      << msg;
}

// Feeds the rows one by one and returns how many satisfy the condition. finish() comes after the
// last add, as it gives the total. A failure from either call leaves this function, so callers
// wrap the whole of it.
std::uint64_t rows_passing(const CypherExecutor& exec, const std::vector<ResultRow>& rows, const Predicate& where) {
  RowsPassingWhere passing(exec, where);
  for (const ResultRow& r : rows) passing.add(r);
  return passing.finish();
}

TEST_F(EvaluatorTest, RowsFailingTheWhereAreNotCharged) {
  CypherExecutor exec(social.graph, params);
  exec.budget = std::make_shared<WorkBudget>(2);
  std::vector<ResultRow> rows(5);
  // The rows hold x = 0 to 4, so x >= 3 passes two of them and x >= 1 passes four, which is over
  // the budget of 2.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].bind_value("x", Value::int64(static_cast<std::int64_t>(i)));
  // Two of five rows pass: within a budget of two although five rows are walked.
  EXPECT_EQ(rows_passing(exec, rows, parse_pred("x >= 3")), 2u);
  const std::string msg = failure_of([&] { rows_passing(exec, rows, parse_pred("x >= 1")); });
  EXPECT_NE(msg.find("while executing COUNT subquery WHERE"), std::string::npos) << msg;
}

TEST_F(EvaluatorTest, RowsPassingTheWhereAreCountedAcrossBatches) {
  CypherExecutor exec(social.graph, params);
  std::vector<ResultRow> rows(10000);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].bind_value("x", Value::int64(static_cast<std::int64_t>(i)));
  // The multiples of 3 from 0 to 9999 number 3334, zero included. No budget is set yet, so this
  // checks the count alone.
  EXPECT_EQ(rows_passing(exec, rows, parse_pred("x % 3 = 0")), 3334u);
  // The budget counts the passing rows of every batch together.
  exec.budget = std::make_shared<WorkBudget>(5000);
  // x from 5000 to 9999 gives 5000 passing rows, exactly the budget.
  EXPECT_EQ(rows_passing(exec, rows, parse_pred("x >= 5000")), 5000u);
  const std::string msg = failure_of([&] { rows_passing(exec, rows, parse_pred("x >= 4999")); });
  // One row more fails at 5001. The same budget object already served the 5000 rows above, so the
  // passing rows are counted per run and do not add up from one run to the next.
  EXPECT_NE(msg.find("Query produced 5001 rows while executing COUNT subquery WHERE"), std::string::npos) << msg;
  // A condition that fails on no row fails for none: a join without rows is still judged once.
  EXPECT_EQ(rows_passing(exec, {}, parse_pred("x >= 1")), 0u);
}

}  // namespace
}  // namespace tovlex::cypher
