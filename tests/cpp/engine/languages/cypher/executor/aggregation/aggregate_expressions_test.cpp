/*
 * Evaluates expressions that mix aggregates with ordinary parts over one group of rows, using
 * trees built directly instead of parsed text. The compute helper passes the group on as row
 * pointers and returns either the debug text of the value or the error message, so one string can
 * state both outcomes. The fake context keeps the rows it was asked to evaluate against in
 * seen_rows, and the last two tests read them to check what a surrounding function or list gets to
 * see.
 */
#include "engine/languages/cypher/executor/aggregation/aggregate_expressions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "fake_aggregation_context.h"

namespace tovlex::cypher {
namespace aggregate_expressions_test {

using namespace tovlex::cypher::testing;
using E = Expression;

Value I(std::int64_t i) { return Value::int64(i); }
Value S(std::string_view s) { return Value::string(s); }

Expression add(Expression a, Expression b) { return E::Add{std::move(a), std::move(b)}; }
Expression divide(Expression a, Expression b) { return E::Divide{std::move(a), std::move(b)}; }
Expression index(Expression base, Expression i) { return E::IndexAccess{std::move(base), std::move(i)}; }
// An omitted bound stays absent, which differs from a null literal: the first leaves the slice
// open at that side, the second is an error.
Expression slice(Expression base, std::optional<Expression> start, std::optional<Expression> end) {
  E::ListSlice s{std::move(base), std::nullopt, std::nullopt};
  if (start) s.start = Box<Expression>(std::move(*start));
  if (end) s.end = Box<Expression>(std::move(*end));
  return s;
}

std::vector<ResultRow> rows_of(const std::vector<Value>& xs) {
  std::vector<ResultRow> rows(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    rows[i].bind_value("x", xs[i]);
    // Names number the rows from n0, so a collected name tells which row it came from.
    rows[i].bind_value("name", S("n" + std::to_string(i)));
  }
  return rows;
}

std::string compute(FakeAggregationContext& ctx, const Expression& e,
                    const std::vector<ResultRow>& rows) {
  // The pointers refer to the caller's rows, which must stay alive and unmoved until the value has
  // been turned into text.
  std::vector<const ResultRow*> refs;
  for (const ResultRow& r : rows) refs.push_back(&r);
  try {
    return debug_text(compute_aggregate(ctx, e, refs));
  } catch (const EngineError& err) {
    // Only engine errors become text; another kind of exception leaves the helper and fails the
    // test.
    return err.message();
  }
}

TEST(AggregateExpressions, ValuesOverAGroup) {
  // Both groups must outlive the table below, whose cases hold pointers to them.
  const auto three = rows_of({I(1), I(2), I(3)});
  const std::vector<ResultRow> none;
  const Expression names = fn("collect", {var("name")});
  struct Case {
    Expression expr;
    const std::vector<ResultRow>* rows;
    std::string want;
  };
  // Over three rows sum / count is 6 / 3 = 2, but over none it is 0 / 0 and fails. A negative
  // index counts from the end: -1 gives n2, while -4 lies before the start and gives Null, as does
  // 5. A float index gives Null, yet a float slice bound is cut to an integer: 1.9 becomes 1, so
  // [1.9..2] holds just n1. A start past the end gives an empty list. Map entries print in key
  // order, so first comes before total.
  const std::vector<Case> cases = {
      {add(fn("count", {star()}), lit(I(1))), &three, "Int64(4)"},
      {divide(fn("sum", {var("x")}), fn("count", {star()})), &three, "Int64(2)"},
      {divide(fn("sum", {var("x")}), fn("count", {star()})), &none, "Integer division by zero"},
      {index(names, lit(I(0))), &three, R"(String("n0"))"},
      {index(names, lit(I(-1))), &three, R"(String("n2"))"},
      {index(names, lit(I(-4))), &three, "Null"},
      {index(names, lit(I(5))), &three, "Null"},
      {index(names, lit(Value::float64(0.0))), &three, "Null"},
      {index(fn("max", {lit(Value::map({PropEntry{"k", I(7)}}))}), lit(S("k"))), &three,
       "Int64(7)"},
      {slice(names, lit(I(1)), lit(I(3))), &three, R"(List([String("n1"), String("n2")]))"},
      {slice(names, lit(I(-2)), std::nullopt), &three, R"(List([String("n1"), String("n2")]))"},
      {slice(names, lit(Value::float64(1.9)), lit(I(2))), &three, R"(List([String("n1")]))"},
      {slice(names, lit(I(2)), lit(I(1))), &three, "List([])"},
      {slice(names, lit(S("a")), std::nullopt), &three, R"(Slice start must be integer, got String("a"))"},
      {slice(names, std::nullopt, lit(Value::null())), &three, "Slice end must be integer, got Null"},
      // Parts without an aggregate read the first row; over an empty group only a part that
      // cannot depend on a row still has its value.
      {add(var("x"), fn("count", {star()})), &three, "Int64(4)"},
      {add(var("x"), fn("count", {star()})), &none, "Null"},
      {add(lit(I(42)), fn("count", {star()})), &none, "Int64(42)"},
      {var("x"), &three, "Int64(1)"},
      {fn("percentile_cont", {}), &three, "percentile_cont() requires an argument"},
      {E::ListLiteral{{fn("count", {star()}), fn("max", {var("x")})}}, &three,
       "List([Int64(3), Int64(3)])"},
      {E::MapLiteral{{MapEntry{"total", fn("sum", {var("x")})}, MapEntry{"first", var("x")}}},
       &three, R"(Map(PropMap([("first", Int64(1)), ("total", Int64(6))])))"},
  };
  for (const Case& c : cases) {
    FakeAggregationContext ctx;
    EXPECT_EQ(compute(ctx, c.expr, *c.rows), c.want)
        << expression_to_text(c.expr) << " over " << c.rows->size() << " rows";
  }
}

TEST(AggregateExpressions, ScalarFunctionSeesOnlyItsComputedArguments) {
  FakeAggregationContext ctx;
  const auto rows = rows_of({I(1), I(2), I(3), I(6)});
  // The average is 12 / 4 = 3.0, and its square is 9.0.
  EXPECT_EQ(compute(ctx, fn("pow", {fn("avg", {var("x")}), lit(I(2))}), rows), "Float64(9.0)");
  ASSERT_EQ(ctx.seen_rows.size(), 1u);
  const ResultRow& seen = ctx.seen_rows[0];
  EXPECT_TRUE(seen.nodes.empty());
  // The literal 2 takes a numbered slot just as the aggregate does, and x and name from the group
  // are gone.
  ASSERT_EQ(seen.projected.size(), 2u);
  EXPECT_EQ(seen.projected[0].name, "__agg_arg_0");
  EXPECT_EQ(debug_text(seen.projected[0].value), "Float64(3.0)");
  EXPECT_EQ(seen.projected[1].name, "__agg_arg_1");
  EXPECT_EQ(debug_text(seen.projected[1].value), "Int64(2)");
}

TEST(AggregateExpressions, NestedAggregatesAreBoundOnACopyOfTheFirstRow) {
  FakeAggregationContext ctx;
  std::vector<ResultRow> rows = rows_of({I(2), I(5)});
  // A binding that no part of the expression uses: finding it again below shows that the evaluated
  // row keeps what the first row held.
  rows[0].bind_node("n", 9);
  const Expression e = E::ListLiteral{{fn("count", {star()}), fn("max", {var("x")}), var("x")}};
  // Count is 2 and max is 5 over the group, while the plain x is read from the first row and gives
  // 2.
  EXPECT_EQ(compute(ctx, e, rows), "List([Int64(2), Int64(5), Int64(2)])");
  ASSERT_EQ(ctx.seen_rows.size(), 1u);
  const ResultRow& seen = ctx.seen_rows[0];
  EXPECT_EQ(seen.node_binding("n"), 9u);
  ASSERT_NE(seen.projected_value("__nested_agg_0"), nullptr);
  EXPECT_EQ(debug_text(*seen.projected_value("__nested_agg_0")), "Int64(2)");
  ASSERT_NE(seen.projected_value("__nested_agg_1"), nullptr);
  EXPECT_EQ(debug_text(*seen.projected_value("__nested_agg_1")), "Int64(5)");
  // Only aggregates are numbered, so the plain x in third place gets no name of its own.
  EXPECT_EQ(seen.projected_value("__nested_agg_2"), nullptr);
}

}  // namespace
}  // namespace tovlex::cypher
