#include "engine/languages/cypher/executor/aggregation/node_read_memo.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"
#include "engine/formats/records/debug_text.h"
#include "fake_aggregation_context.h"

namespace tovlex::cypher {
namespace node_read_memo_test {

using namespace tovlex::cypher::testing;

// Reads node properties from the fake's table, counting each read; a node without an entry
// reads nothing of its own, so the memo must evaluate the expression instead.
class GraphContext : public FakeAggregationContext {
 public:
  std::optional<Value> node_property(std::uint32_t node, std::string_view name) override {
    auto it = node_props.find({node, std::string(name)});
    if (it == node_props.end()) return std::nullopt;
    ++graph_reads;
    return it->second;
  }
  int graph_reads = 0;
};

// Node indexes on both sides of the bound below which values are kept in a table by index, and
// repeated in and out of order: every value is the evaluator's, and each node's property is
// read once.
TEST(NodeReadMemo, ReadsEachNodeOnceWhateverItsIndex) {
  GraphContext ctx;
  const std::vector<std::uint32_t> nodes = {3, 300000, 3, 7, 1u << 20, 300000, 7, 0, 3};
  for (std::uint32_t n : nodes) ctx.node_props[{n, "x"}] = Value::int64(n % 1000);
  ctx.node_props[{0, "x"}] = Value::string("a");
  ctx.node_props[{5, "y"}] = Value::float64(0.5);
  const Expression expr = Expression::Add{prop("n", "x"), prop("m", "y")};
  auto memo = NodeReadMemo::compile(expr);
  ASSERT_TRUE(memo);
  GraphContext plain;
  plain.node_props = ctx.node_props;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    ResultRow row;
    row.bind_node("n", nodes[i]);
    row.bind_node("m", i % 2 == 0 ? 5 : 6);  // node 6 has no y: null, read by the evaluator
    EXPECT_EQ(debug_text(memo->evaluate(ctx, row)), debug_text(plain.evaluate(expr, row))) << i;
  }
  EXPECT_EQ(ctx.graph_reads, 6);  // five distinct nodes' x, node 5's y
}


// The value or the failure of evaluating `expr` on `row`.
std::string outcome(const std::function<Value()>& evaluate) {
  try {
    return debug_text(evaluate());
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// Integer reads are kept apart from other values: nodes whose x is an integer, a float, text,
// the largest integer (a sum that overflows) or nothing at all, read again and again in mixed
// order, under every operation the memo takes, with integer and other literals, must give the
// evaluator's value or failure on every row.
TEST(NodeReadMemo, IntegerAndOtherReadsGiveTheEvaluatorsValues) {
  GraphContext base;
  base.node_props[{0, "x"}] = Value::int64(7);
  base.node_props[{1, "x"}] = Value::float64(2.5);
  base.node_props[{2, "x"}] = Value::string("t");
  base.node_props[{3, "x"}] = Value::int64(std::numeric_limits<std::int64_t>::max());
  base.node_props[{4, "x"}] = Value::int64(-3);
  base.node_props[{300000, "x"}] = Value::int64(11);  // beyond the table by index
  // Node 5 has no x: null, read by the evaluator.
  for (std::uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 300000u}) base.node_props[{n, "y"}] = Value::int64(n);
  base.node_props[{5, "y"}] = Value::int64(1);
  auto x = [] { return prop("n", "x"); };
  auto y = [] { return prop("m", "y"); };
  using E = Expression;
  auto add = [](E a, E b) { return E(E::Add{std::move(a), std::move(b)}); };
  auto sub = [](E a, E b) { return E(E::Subtract{std::move(a), std::move(b)}); };
  auto mul = [](E a, E b) { return E(E::Multiply{std::move(a), std::move(b)}); };
  auto div = [](E a, E b) { return E(E::Divide{std::move(a), std::move(b)}); };
  auto mod = [](E a, E b) { return E(E::Modulo{std::move(a), std::move(b)}); };
  auto neg = [](E a) { return E(E::Negate{std::move(a)}); };
  const E one = lit(Value::int64(1));
  std::vector<E> cases;
  cases.push_back(add(x(), y()));
  cases.push_back(add(x(), one));
  cases.push_back(add(lit(Value::float64(0.5)), x()));
  cases.push_back(sub(add(x(), y()), lit(Value::int64(2))));
  cases.push_back(mul(x(), add(y(), one)));
  cases.push_back(div(x(), y()));
  cases.push_back(mod(add(x(), x()), lit(Value::int64(5))));
  cases.push_back(neg(add(x(), y())));
  cases.push_back(add(neg(x()), y()));
  cases.push_back(add(x(), lit(Value::string("s"))));
  const std::vector<std::uint32_t> order = {0, 1, 2, 3, 4, 5, 300000, 4, 3, 2, 1, 0, 300000, 5, 0, 0};
  for (std::size_t c = 0; c < cases.size(); ++c) {
    GraphContext ctx;
    ctx.node_props = base.node_props;
    auto memo = NodeReadMemo::compile(cases[c]);
    ASSERT_TRUE(memo) << c;
    GraphContext plain;
    plain.node_props = base.node_props;
    for (std::size_t i = 0; i < order.size(); ++i) {
      ResultRow row;
      row.bind_node("n", order[i]);
      row.bind_node("m", order[(i + 3) % order.size()]);
      EXPECT_EQ(outcome([&] { return memo->evaluate(ctx, row); }),
                outcome([&] { return plain.evaluate(cases[c], row); }))
          << "case " << c << " row " << i;
    }
  }
}

// A part of another shape that reads names (here pow(), which the fake records at each call) is
// evaluated once per node on rows that bind exactly one of its names, as a node alone; any
// other row evaluates it, and so does every row under a work budget. A failure is met again on
// each row of its node. Each case gives the rows as (name bound as a node, node) pairs, or a
// projected map under the name.
TEST(NodeReadMemo, PartsOfOneNodeAreEvaluatedOncePerNode) {
  using E = Expression;
  struct Bound {
    std::string name;
    std::uint32_t node = 0;
    bool as_map = false;
  };
  struct Case {
    const char* what;
    E expr;
    std::vector<std::vector<Bound>> rows;
    std::size_t calls;  // pow() calls the memo makes
    bool budget = false;
  };
  auto pow_of = [](E a, E b) { return fn("pow", {std::move(a), std::move(b)}); };
  const E sq = pow_of(prop("n", "x"), lit(Value::int64(2)));
  const E both = pow_of(prop("n", "x"), prop("k", "x"));
  const E one_plus = E(E::Add{lit(Value::int64(1)), sq});
  std::vector<Case> cases;
  cases.push_back({"one node, repeated", sq, {{{"n", 1}}, {{"n", 2}}, {{"n", 1}}, {{"n", 2}}, {{"n", 1}}}, 2});
  cases.push_back({"inside arithmetic", one_plus, {{{"n", 1}}, {{"n", 1}}, {{"n", 3}}}, 2});
  cases.push_back({"beyond the table by index", sq, {{{"n", 300000}}, {{"n", 300000}}, {{"n", 1}}}, 2});
  cases.push_back({"another name bound as well", both, {{{"n", 1}, {"k", 2}}, {{"n", 1}, {"k", 2}}}, 2});
  cases.push_back({"the name bound as a map", sq, {{{"n", 1, true}}, {{"n", 1, true}}, {{"n", 1}}, {{"n", 1}}}, 3});
  cases.push_back({"either name alone", both, {{{"n", 1}}, {{"k", 1}}, {{"n", 1}}, {{"k", 1}}}, 3});
  cases.push_back({"under a work budget", sq, {{{"n", 1}}, {{"n", 1}}, {{"n", 1}}}, 3, true});
  for (const Case& c : cases) {
    GraphContext ctx;
    GraphContext plain;
    for (GraphContext* g : {&ctx, &plain}) {
      g->node_props[{1, "x"}] = Value::int64(3);
      g->node_props[{2, "x"}] = Value::float64(0.5);
      g->node_props[{3, "x"}] = Value::string("t");  // pow() of a text is null in the fake
      g->node_props[{300000, "x"}] = Value::int64(4);
    }
    if (c.budget) ctx.budget.max_work_units = 1000;
    auto memo = NodeReadMemo::compile(c.expr);
    ASSERT_TRUE(memo) << c.what;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      ResultRow row;
      for (const Bound& b : c.rows[i]) {
        if (b.as_map) {
          row.bind_value(b.name, Value::map({PropEntry{"x", Value::int64(5)}}));
        } else {
          row.bind_node(b.name, b.node);
        }
      }
      EXPECT_EQ(outcome([&] { return memo->evaluate(ctx, row); }),
                outcome([&] { return plain.evaluate(c.expr, row); }))
          << c.what << " row " << i;
    }
    EXPECT_EQ(ctx.seen_rows.size(), c.calls) << c.what;
  }

  // A failing part fails on every row of its node, as the evaluator does.
  GraphContext ctx;
  const E failing = fn("boom", {prop("n", "x")});
  auto memo = NodeReadMemo::compile(failing);
  ASSERT_TRUE(memo);
  ResultRow row;
  row.bind_node("n", 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome([&] { return memo->evaluate(ctx, row); }), "error: Cypher execution error: boom") << i;

  // Nothing to remember: a part that reads no name, a bare variable, a volatile call.
  EXPECT_FALSE(NodeReadMemo::compile(pow_of(lit(Value::int64(2)), lit(Value::int64(3)))));
  EXPECT_FALSE(NodeReadMemo::compile(var("n")));
  EXPECT_FALSE(NodeReadMemo::compile(fn("rand", {})));
  EXPECT_FALSE(NodeReadMemo::compile(E(E::Add{fn("rand", {}), prop("n", "x")})));
}

// Memos compiled with one NodeReadShared keep one table for equal parts: pow(n.x, 2) alone and
// inside a product with another node's read is evaluated once per node between them; memos
// compiled apart evaluate it once per node each.
TEST(NodeReadMemo, EqualPartsOfSharedMemosAreEvaluatedOnce) {
  using E = Expression;
  const E alone = fn("pow", {prop("n", "x"), lit(Value::int64(2))});
  const E product = E(E::Multiply{fn("pow", {prop("n", "x"), lit(Value::int64(2))}), prop("m", "x")});
  for (const bool share : {true, false}) {
    GraphContext ctx;
    GraphContext plain;
    for (GraphContext* g : {&ctx, &plain}) {
      for (std::uint32_t n = 0; n < 4; ++n) g->node_props[{n, "x"}] = Value::int64(n + 1);
    }
    NodeReadShared shared;
    auto a = NodeReadMemo::compile(alone, share ? &shared : nullptr);
    auto b = NodeReadMemo::compile(product, share ? &shared : nullptr);
    ASSERT_TRUE(a && b);
    for (std::uint32_t i = 0; i < 12; ++i) {
      ResultRow row;
      row.bind_node("n", i % 3);
      row.bind_node("m", i % 4);
      EXPECT_EQ(outcome([&] { return a->evaluate(ctx, row); }), outcome([&] { return plain.evaluate(alone, row); }));
      EXPECT_EQ(outcome([&] { return b->evaluate(ctx, row); }),
                outcome([&] { return plain.evaluate(product, row); }));
    }
    EXPECT_EQ(ctx.seen_rows.size(), share ? 3u : 6u) << share;
  }
}

// A relationship's property is read once per relationship, beside a node's; a name bound as a
// node on some rows keeps the node's table there.
TEST(NodeReadMemo, RelationshipReadsAreRememberedByTheRelationship) {
  using E = Expression;
  const E expr = E(E::Add{prop("r", "w"), prop("n", "x")});
  GraphContext ctx;
  GraphContext plain;
  for (GraphContext* g : {&ctx, &plain}) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      g->edge_props[{i, "w"}] = Value::int64(10 * (i + 1));
      g->node_props[{i, "x"}] = Value::int64(i);
    }
    g->node_props[{7, "w"}] = Value::float64(0.5);
  }
  auto memo = NodeReadMemo::compile(expr);
  ASSERT_TRUE(memo);
  for (std::uint32_t i = 0; i < 12; ++i) {
    ResultRow row;
    if (i == 5) {
      row.bind_node("r", 7);  // r a node here, 7 beside relationship 7's index
    } else {
      row.bind_edge("r", EdgeBinding{std::nullopt, 0, 1, i % 3});
    }
    row.bind_node("n", i % 2);
    EXPECT_EQ(outcome([&] { return memo->evaluate(ctx, row); }), outcome([&] { return plain.evaluate(expr, row); }))
        << i;
  }
  EXPECT_EQ(ctx.edge_property_reads.load(), 3);
}

}  // namespace node_read_memo_test
}  // namespace tovlex::cypher
