#include "engine/languages/cypher/executor/aggregation/streaming_handoff.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "fake_aggregation_context.h"

namespace tovlex::cypher {
namespace streaming_handoff_test {

using namespace tovlex::cypher::testing;
using K = StreamAggregateKind;

Value I(std::int64_t i) { return Value::int64(i); }

TEST(StreamingHandoff, PlanAcceptsOnlySimpleFolds) {
  struct Case {
    std::vector<ReturnItem> items;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{item(prop("n", "city")), item(fn("count", {star()}))}, true},
      {{item(var("n")), item(fn("avg", {var("x")})), item(fn("mean", {var("x")})),
        item(fn("average", {var("x")})), item(fn("min", {var("x")}, true))},
       true},
      {{item(var("n"))}, false},
      {{item(fn("collect", {var("x")}))}, false},
      // One aggregate inside arithmetic over constants folds; over a row's value it does not.
      {{item(Expression::Multiply{fn("count", {var("x")}), lit(I(2))})}, true},
      {{item(Expression::Multiply{fn("count", {var("x")}), var("y")})}, false},
      {{item(fn("sum", {var("x"), var("y")}))}, false},
      // A computed key folds; one that can fail only beside arguments that cannot, as the
      // grouping of all rows evaluates every key before any argument.
      {{item(fn("toUpper", {var("n")})), item(fn("count", {star()}))}, true},
      {{item(fn("toUpper", {var("n")})), item(fn("max", {prop("n", "age")}))}, true},
      {{item(fn("toUpper", {var("n")})), item(fn("max", {fn("abs", {var("x")})}))}, false},
      {{item(fn("coalesce", {var("n"), lit(I(1))})), item(fn("max", {fn("abs", {var("x")})}))}, true},
      {{item(Expression::WindowFunction{}), item(fn("count", {star()}))}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(plan_streaming_aggregation(cases[i].items).has_value(), cases[i].accepted) << i;
  }
  auto plan = plan_streaming_aggregation({item(fn("avg", {var("x")})), item(var("k")),
                                          item(fn("count", {star()})),
                                          item(fn("count", {var("n")}, true))});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->key_positions, (std::vector<std::size_t>{1}));
  EXPECT_EQ(plan->aggregate_positions, (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(plan->specs[0].kind, K::Mean);
  EXPECT_EQ(plan->specs[1].kind, K::CountRows);
  EXPECT_FALSE(plan->specs[1].argument.has_value());
  EXPECT_EQ(plan->specs[2].kind, K::CountValues);
  EXPECT_TRUE(plan->specs[2].distinct);
  EXPECT_EQ(plan->specs[2].argument_variable, "n");
}

std::vector<Clause> plan_of(std::vector<Clause> clauses) { return clauses; }

Clause return_of(std::vector<ReturnItem> items) {
  ReturnClause r;
  r.items = std::move(items);
  return Clause::Return{std::move(r)};
}

Clause order_by(std::string column) {
  OrderByClause o;
  o.items.push_back(OrderItem{var(std::move(column)), false, std::nullopt});
  return Clause::OrderBy{std::move(o)};
}

Clause limit(Expression count) { return Clause::Limit{LimitClause{std::move(count)}}; }

RowSet three_rows() {
  RowSet rows;
  rows.rows.resize(3);
  rows.columns = {"x"};
  return rows;
}

TEST(StreamingHandoff, DeclinesAndLeavesTheRowsAlone) {
  DirGraph graph;
  ParamMap params;
  CypherExecutor exec(graph, params);
  const std::vector<Clause> collect = {return_of({item(fn("collect", {var("x")}))})};
  const std::vector<Clause> plain = {return_of({item(var("x"))})};
  ReturnClause having;
  having.items.push_back(item(fn("count", {star()})));
  having.having = Predicate{Predicate::IsNull{var("x")}};
  const std::vector<Clause> with_having = {Clause::Return{having}};
  for (const auto* clauses : {&collect, &plain, &with_having}) {
    RowSet rows = three_rows();
    EXPECT_FALSE(try_streaming_aggregation(exec, *clauses, 0, rows, nullptr).has_value());
    EXPECT_EQ(rows.rows.size(), 3u);
    EXPECT_EQ(rows.columns, (std::vector<std::string>{"x"}));
  }
  // A WITH carrying a WHERE inside a subquery body is left to the ordinary road.
  WithClause with;
  with.items.push_back(item(fn("count", {star()}), "c"));
  with.where_clause = WhereClause{Predicate{Predicate::IsNull{var("c")}}};
  const ResultRow seed;
  RowSet rows = three_rows();
  EXPECT_FALSE(try_streaming_aggregation(exec, {Clause::With{with}}, 0, rows, &seed));
  EXPECT_EQ(rows.rows.size(), 3u);

  exec.streaming = false;
  const std::vector<Clause> count = {return_of({item(fn("count", {star()}))})};
  EXPECT_FALSE(try_streaming_aggregation(exec, count, 0, rows, nullptr));
}

TEST(StreamingHandoff, TakesOverTheClauseAndALiteralTopK) {
  DirGraph graph;
  ParamMap params;
  CypherExecutor exec(graph, params);
  const Clause ret = return_of({item(fn("count", {star()}), "c")});

  RowSet rows = three_rows();
  auto alone = try_streaming_aggregation(exec, plan_of({ret}), 0, rows, nullptr);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->clauses_taken, 1u);
  EXPECT_EQ(alone->rows.columns, (std::vector<std::string>{"c"}));
  ASSERT_EQ(alone->rows.rows.size(), 1u);
  EXPECT_EQ(*alone->rows.rows[0].projected_value("c"), Value::int64(3));

  // ORDER BY with LIMIT 0 keeps nothing and needs no key evaluation.
  rows = three_rows();
  auto top = try_streaming_aggregation(
      exec, plan_of({ret, order_by("c"), limit(lit(Value::int64(0)))}), 0, rows, nullptr);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->clauses_taken, 3u);
  EXPECT_TRUE(top->rows.rows.empty());

  // A LIMIT that is not a literal leaves ORDER BY and LIMIT to their own steps.
  for (const Expression& count : {Expression(Expression::Parameter{"k"}), lit(Value::int64(-1))}) {
    rows = three_rows();
    auto param = try_streaming_aggregation(exec, plan_of({ret, order_by("c"), limit(count)}), 0,
                                           rows, nullptr);
    ASSERT_TRUE(param);
    EXPECT_EQ(param->clauses_taken, 1u);
    EXPECT_EQ(param->rows.rows.size(), 1u);
  }
}

// After a WITH, a RETURN of its columns with ORDER BY and LIMIT (or the top-k planned of them)
// is taken over when every key is an aggregate's column; a key of another kind leaves them to
// their own steps.
TEST(StreamingHandoff, TakesOverTheReturnAfterAWith) {
  DirGraph graph;
  ParamMap params;
  CypherExecutor exec(graph, params);
  auto rows = [] {
    RowSet out;
    for (std::int64_t k : {1, 2, 2, 3, 3}) {
      ResultRow r;
      r.bind_value("k", Value::int64(k));
      out.rows.push_back(std::move(r));
    }
    return out;
  };
  WithClause with;
  with.items = {item(var("k"), "g"), item(fn("count", {star()}), "c")};
  const Clause renamed = return_of({item(var("c"), "n"), item(var("g"), "key")});
  const Clause ordered = order_by("n");
  auto outcome = [&](const std::vector<Clause>& clauses) {
    RowSet in = rows();
    auto handoff = try_streaming_aggregation(exec, clauses, 0, in, nullptr);
    EXPECT_TRUE(handoff);
    std::vector<std::string> lines;
    if (!handoff) return std::make_pair(std::size_t{0}, lines);
    for (const ResultRow& row : handoff->rows.rows) {
      std::string line;
      for (const std::string& c : handoff->rows.columns) {
        const Value* v = row.projected_value(c);
        line += c + "=" + (v != nullptr && v->is_int64() ? std::to_string(v->as_int64()) : "?") + " ";
      }
      lines.push_back(line);
    }
    return std::make_pair(handoff->clauses_taken, lines);
  };
  const std::vector<std::string> top_two = {"n=2 key=2 ", "n=2 key=3 "};
  EXPECT_EQ(outcome({Clause::With{with}, renamed, ordered, limit(lit(Value::int64(2)))}),
            std::make_pair(std::size_t{4}, top_two));

  Clause::FusedOrderByTopK fused;
  fused.return_clause = std::get<Clause::Return>(renamed.kind).clause;
  fused.sort_keys = {FusedSortKey{0, var("c"), false, false}};
  fused.limit = 2;
  EXPECT_EQ(outcome({Clause::With{with}, Clause(fused)}), std::make_pair(std::size_t{2}, top_two));

  // The grouping key is a bare variable here, not a property read: the RETURN, ORDER BY and
  // LIMIT run as their own steps over every group of the WITH.
  const std::vector<std::string> all = {"g=1 c=1 ", "g=2 c=2 ", "g=3 c=2 "};
  EXPECT_EQ(outcome({Clause::With{with}, renamed, order_by("key"), limit(lit(Value::int64(2)))}),
            std::make_pair(std::size_t{1}, all));
}

}  // namespace
}  // namespace tovlex::cypher
