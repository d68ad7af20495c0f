// The key under which an aggregate's value is kept in a row: one expression, one key, and every
// aggregation path writes the value where the evaluator and HAVING look for it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/executor/aggregate_rows.h"
#include "engine/languages/cypher/executor/aggregation/materialized.h"
#include "engine/languages/cypher/executor/aggregation/streaming.h"
#include "engine/languages/cypher/executor/aggregation/streaming_handoff.h"
#include "engine/languages/cypher/parser/parser.h"
#include "fake_aggregation_context.h"

namespace tovlex::cypher {
namespace {

using namespace tovlex::cypher::testing;
using executor::aggregate_value_key;
using executor::is_hidden_aggregate_key;

// Returns a copy of the first item's expression, as the parsed query ends here.
Expression parse_expression(std::string_view text) {
  CypherQuery q = parse_query("RETURN " + std::string(text));
  return q.clauses.at(0).as<Clause::Return>()->clause.items.at(0).expression;
}

TEST(AggregateValueKey, TextIsTheKeyOnlyWhenItNamesOneExpression) {
  struct Case {
    std::string_view expr;
    bool text_is_key;
  };
  // Plain calls on names, properties, numbers or a star are spelled out in full by their text. The
  // others contain something the text can lose, such as quotes, backquotes, brackets, a condition
  // or an index, so they get a hidden key even where no second expression is around to clash with.
  const std::vector<Case> cases = {
      {"count(*)", true},
      {"COUNT(DISTINCT n.name)", true},
      {"sum(n.x)", true},
      {"percentile_cont(n.x, 0.5)", true},
      {"count(DISTINCT toLower(n.name))", true},
      {"sum(n.x) + 1", false},
      {"sum(CASE WHEN n.a THEN 1 END)", false},
      {"count('n')", false},
      {"count(`a b`)", false},
      {"count(true)", false},
      {"count(null)", false},
      {"sum(n.x * (1 + 2))", false},
      {"collect([x IN xs WHERE x > 1])", false},
      {"collect(xs[0])", false},
      {"collect({a: n.x})", false},
  };
  for (const Case& c : cases) {
    const Expression e = parse_expression(c.expr);
    const std::string key = aggregate_value_key(e);
    if (c.text_is_key) {
      // The visible key lets a query name the value by writing the aggregate's text.
      EXPECT_EQ(key, expression_to_text(e)) << c.expr;
      EXPECT_FALSE(is_hidden_aggregate_key(key)) << c.expr;
    } else {
      EXPECT_TRUE(is_hidden_aggregate_key(key)) << c.expr;
      // Hidden from the names that `*` lists.
      EXPECT_EQ(key.substr(0, 2), "__") << c.expr;
    }
  }
}

TEST(AggregateValueKey, ExpressionsSharingATextGetDifferentKeys) {
  // Each pair differs in meaning but prints alike. With a = 1, b = 2, c = 3 the sum of (a + b) * c
  // adds 9 per row and that of a + b * c adds 7, so under a shared key one aggregate would be
  // given the other's value.
  const std::vector<std::pair<std::string_view, std::string_view>> pairs = {
      {"sum(CASE WHEN a THEN 1 ELSE 0 END)", "sum(CASE WHEN a THEN 0 ELSE 1 END)"},
      {"collect([x IN xs WHERE x > 1])", "collect([x IN xs WHERE x < 1])"},
      {"sum((a + b) * c)", "sum(a + b * c)"},
      {"sum(a - (b - c))", "sum(a - b - c)"},
      {"count('n')", "count(n)"},
      {"count(`true`)", "count(true)"},
      {"collect({a: {b: 'x'}})", "collect({a: {b: x}})"},
      {"collect(a AND b)", "collect(a OR b)"},
      {"sum(reduce(s = 0, x IN xs | s + x))", "sum(reduce(s = 0, x IN xs | s * x))"},
      {"max(any(x IN xs WHERE x > 0))", "max(any(x IN xs WHERE x < 0))"},
  };
  for (const auto& [a, b] : pairs) {
    const Expression ea = parse_expression(a);
    const Expression eb = parse_expression(b);
    // If the printed texts ever differ, the pair no longer tests a clash, so the test stops here.
    ASSERT_EQ(expression_to_text(ea), expression_to_text(eb)) << a << " / " << b;
    EXPECT_NE(aggregate_value_key(ea), aggregate_value_key(eb)) << a << " / " << b;
    // The same expression, parsed again, finds its value.
    EXPECT_EQ(aggregate_value_key(ea), aggregate_value_key(parse_expression(a))) << a;
  }
}

// Rows binding k and x, `per_key` rows for each of the keys 1 and 2.
std::vector<ResultRow> kx_rows(std::size_t per_key) {
  std::vector<ResultRow> rows;
  // Keys alternate, so the groups arrive interleaved and grouping cannot rely on equal keys being
  // neighbours.
  for (std::size_t i = 0; i < 2 * per_key; ++i) {
    ResultRow row;
    row.bind_value("k", Value::int64(static_cast<std::int64_t>(i % 2) + 1));
    // With three rows per key this gives key 1 the values a, b, b and key 2 the values b, a, b, so
    // neither group is uniform.
    row.bind_value("x", Value::string(i % 3 == 0 ? "a" : "b"));
    rows.push_back(std::move(row));
  }
  return rows;
}

RowSet run_materialized(FakeAggregationContext& ctx, const std::vector<ReturnItem>& items,
                        std::vector<ResultRow> rows) {
  ReturnClause clause;
  clause.items = items;
  RowSet in;
  in.rows = std::move(rows);
  return materialized_aggregation(ctx, clause, std::move(in));
}

RowSet run_streaming(FakeAggregationContext& ctx, const std::vector<ReturnItem>& items,
                     std::vector<ResultRow> rows) {
  ReturnClause clause;
  clause.items = items;
  auto plan = plan_streaming_aggregation(items);
  EXPECT_TRUE(plan.has_value());
  // Shared with the lambda below, so the rows live as long as the stream that reads them.
  auto source = std::make_shared<std::vector<ResultRow>>(std::move(rows));
  RowStream in;
  // The position is kept inside the lambda, which is why it is mutable. An empty optional marks
  // the end, and further calls give it again.
  in.next = [source, i = std::size_t{0}]() mutable -> std::optional<ResultRow> {
    if (i >= source->size()) return std::nullopt;
    return (*source)[i++];
  };
  RowStream out = execute_streaming_aggregation(ctx, std::move(in), clause, plan->key_positions,
                                                plan->aggregate_positions, plan->specs);
  RowSet set;
  set.columns = out.columns;
  while (auto row = out.next()) set.rows.push_back(std::move(*row));
  return set;
}

// max([x]) and max(['x']) both print as max([x]) but differ in value; the first is aliased, the
// second owns the shared text as its column.
TEST(AggregateValueKey, EveryAggregationPathStoresTheValueUnderItsKey) {
  // Over these rows listed gives a list holding a or b, while quoted always gives a list holding
  // the text x, so swapped values cannot go unnoticed.
  const Expression listed = fn("max", {Expression::ListLiteral{{var("x")}}});
  const Expression quoted = fn("max", {Expression::ListLiteral{{lit(Value::string("x"))}}});
  const Expression collected = fn("collect", {Expression::ListLiteral{{var("x")}}});
  const Expression collected_quoted =
      fn("collect", {Expression::ListLiteral{{lit(Value::string("x"))}}});
  // The whole test rests on this shared text; without it the keys would differ anyway.
  ASSERT_EQ(expression_to_text(listed), expression_to_text(quoted));

  struct Case {
    std::string name;
    std::vector<ReturnItem> items;
    bool streaming;
    bool parallel;
    std::size_t per_key;
  };
  const std::vector<ReturnItem> simple = {item(var("k"), "k"), item(listed, "m"), item(quoted)};
  const std::vector<ReturnItem> item_by_item = {item(var("k"), "k"), item(collected, "c"),
                                                item(collected_quoted)};
  // Without a plain item there is no grouping key, and all rows form one group.
  const std::vector<ReturnItem> global = {item(listed, "m"), item(quoted)};
  // The parallel case needs both the flag in the context and groups of kParallelGroupRows rows;
  // the other cases get by with three rows per key.
  const std::vector<Case> cases = {
      {"single pass", simple, false, false, 3},
      {"item by item", item_by_item, false, false, 3},
      {"parallel groups", item_by_item, false, true, kParallelGroupRows},
      {"global", global, false, false, 3},
      {"streaming", simple, true, false, 3},
      {"streaming global", global, true, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAggregationContext ctx;
    ctx.parallel = c.parallel;
    const RowSet out = c.streaming ? run_streaming(ctx, c.items, kx_rows(c.per_key))
                                   : run_materialized(ctx, c.items, kx_rows(c.per_key));
    ASSERT_EQ(out.columns.size(), c.items.size());
    // With no rows the loop below would check nothing and still pass.
    ASSERT_FALSE(out.rows.empty());
    for (const ResultRow& row : out.rows) {
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < c.items.size(); ++i) {
        const Expression& e = c.items[i].expression;
        // The grouping column k holds no aggregate, so it has no key to look for.
        if (!executor::expression_contains_aggregate(e)) continue;
        const Value* column = row.projected_value(out.columns[i]);
        const Value* keyed = row.projected_value(aggregate_value_key(e));
        ASSERT_NE(column, nullptr);
        ASSERT_NE(keyed, nullptr) << out.columns[i];
        // The column and the keyed copy must agree, whichever of the two aggregates owns the
        // shared text.
        EXPECT_EQ(*keyed, *column) << out.columns[i];
        keys.push_back(aggregate_value_key(e));
      }
      // Each list of items has two aggregates; fewer keys would mean that detection passed one
      // over.
      ASSERT_EQ(keys.size(), 2u);
      EXPECT_NE(keys[0], keys[1]);
    }
  }
}

TEST(AggregateValueKey, AliasedAggregatesAreMirroredUnderTheirKeys) {
  const Expression listed = fn("max", {Expression::ListLiteral{{var("x")}}});
  const Expression quoted = fn("max", {Expression::ListLiteral{{lit(Value::string("x"))}}});
  const std::vector<ReturnItem> items = {item(listed, "m"), item(quoted, "q"),
                                         item(fn("count", {star()}), "c")};
  ResultRow row;
  // Three different numbers, so a value stored under the wrong key shows up.
  row.bind_value("m", Value::int64(1));
  row.bind_value("q", Value::int64(2));
  row.bind_value("c", Value::int64(3));
  std::vector<ResultRow> rows = {row};
  executor::add_aggregate_text_keys(rows, items);
  EXPECT_EQ(*rows[0].projected_value(aggregate_value_key(listed)), Value::int64(1));
  EXPECT_EQ(*rows[0].projected_value(aggregate_value_key(quoted)), Value::int64(2));
  EXPECT_EQ(*rows[0].projected_value("count(*)"), Value::int64(3));
  // Nothing under the shared text: it would name either aggregate.
  EXPECT_EQ(rows[0].projected_value("max([x])"), nullptr);
  // Three aliases plus one key for each aggregate, and nothing more.
  EXPECT_EQ(rows[0].projected.size(), 6u);
}

// ORDER BY and WHERE evaluate constant-folded expressions; the value is found in either form.
TEST(AggregateValueKey, FoldedFormIsStoredToo) {
  class FoldingContext : public FakeAggregationContext {
   public:
    Expression fold(const Expression& e) override {
      // Only the complete written aggregate is replaced, with 1 + 1 turned into 2; everything else
      // folds as in the base class.
      return e == written ? folded : FakeAggregationContext::fold(e);
    }
    Expression written = fn("max", {Expression::ListLiteral{
                                       {var("x"), Expression::Add{lit(Value::int64(1)),
                                                                  lit(Value::int64(1))}}}});
    Expression folded =
        fn("max", {Expression::ListLiteral{{var("x"), lit(Value::int64(2))}}});
  };
  FoldingContext ctx;
  const RowSet out =
      run_materialized(ctx, {item(var("k"), "k"), item(ctx.written, "m")}, kx_rows(2));
  // Four rows with alternating keys 1 and 2 make two groups.
  ASSERT_EQ(out.rows.size(), 2u);
  for (const ResultRow& row : out.rows) {
    const Value* m = row.projected_value("m");
    ASSERT_NE(m, nullptr);
    // Both forms must lead to the value of column m, since a later clause may ask with either one.
    for (const Expression* form : {&ctx.written, &ctx.folded}) {
      const Value* v = row.projected_value(aggregate_value_key(*form));
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, *m);
    }
  }
}

}  // namespace
}  // namespace tovlex::cypher
