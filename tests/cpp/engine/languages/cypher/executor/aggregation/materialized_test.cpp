/*
 * Runs materialized_aggregation over small hand-made row sets and compares the output rows as
 * text. The helpers build the rows, run() wraps items and rows into a clause and a row set and
 * turns an EngineError into a string, and table() prints the result in column order. The fake
 * context supplies node properties, counts their reads, and switches cancellation and parallel
 * work on. Expected tables depend on row order, because groups come out in the order in which
 * their first rows arrive.
 */
#include "engine/languages/cypher/executor/aggregation/materialized.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "fake_aggregation_context.h"

namespace tovlex::cypher {
namespace materialized_test {

using namespace tovlex::cypher::testing;

Value I(std::int64_t i) { return Value::int64(i); }
Value S(std::string_view s) { return Value::string(s); }

// An empty error means the call succeeded; after a failure, out stays an empty row set.
struct Result {
  RowSet out;
  std::string error;
};

// Catches EngineError alone, so an exception of another type still fails the test. The input's
// column list stays empty: the rows carry the bindings and the items name the output columns.
Result run(FakeAggregationContext& ctx, std::vector<ReturnItem> items, std::vector<ResultRow> rows,
        bool distinct = false, std::optional<std::uint64_t> hint = std::nullopt) {
  ReturnClause clause;
  clause.items = std::move(items);
  clause.distinct = distinct;
  clause.group_limit_hint = hint;
  RowSet in;
  in.rows = std::move(rows);
  Result r;
  try {
    r.out = materialized_aggregation(ctx, clause, std::move(in));
  } catch (const EngineError& e) {
    r.error = e.message();
  }
  return r;
}

// Each output row as "v1 | v2 ..." over the output columns.
std::vector<std::string> table(const RowSet& set) {
  std::vector<std::string> out;
  for (const ResultRow& row : set.rows) {
    std::string line;
    for (const std::string& c : set.columns) {
      if (!line.empty()) line += " | ";
      const Value* v = row.projected_value(c);
      // A column listed in the set but not bound in the row prints as <missing>, which keeps it
      // distinct from a bound null.
      line += v ? debug_text(*v) : "<missing>";
    }
    out.push_back(line);
  }
  return out;
}

// Rows binding x (and y when given) as projected values.
std::vector<ResultRow> xy_rows(const std::vector<Value>& xs, const std::vector<Value>& ys = {}) {
  std::vector<ResultRow> rows(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    rows[i].bind_value("x", xs[i]);
    // When ys is shorter than xs, the remaining rows leave y unbound instead of binding it to
    // null.
    if (i < ys.size()) rows[i].bind_value("y", ys[i]);
  }
  return rows;
}

using Table = std::vector<std::string>;

TEST(MaterializedAggregation, GlobalAndGroupedOverNoRows) {
  FakeAggregationContext ctx;
  // Without a key item there is one group even over no rows, so one row comes out with count 0 and
  // avg null. With a key, as in the second run, no rows mean no groups. An item without an alias
  // takes its expression text as the column name.
  Result global = run(ctx, {item(fn("count", {star()})), item(fn("avg", {var("x")}), "a")}, {});
  ASSERT_EQ(global.error, "");
  EXPECT_EQ(global.out.columns, (std::vector<std::string>{"count(*)", "a"}));
  EXPECT_EQ(table(global.out), (Table{"Int64(0) | Null"}));
  EXPECT_EQ(global.out.rows[0].nodes.size(), 0u);

  Result grouped = run(ctx, {item(prop("n", "city")), item(fn("count", {star()}), "c")}, {});
  ASSERT_EQ(grouped.error, "");
  EXPECT_EQ(grouped.out.columns, (std::vector<std::string>{"n.city", "c"}));
  EXPECT_TRUE(grouped.out.rows.empty());

  // The limits are looked at once even without rows.
  ctx.cancelled = true;
  EXPECT_EQ(run(ctx, {item(var("x")), item(fn("count", {star()}))}, {}).error, "Query cancelled");
}

TEST(MaterializedAggregation, GroupsByExactValueInFirstSeenOrder) {
  FakeAggregationContext ctx;
  const Value N = Value::null();
  // Nulls form one group, while integer 1 and float 1.0 form two. Key 2 is seen in the first and
  // sixth rows, so it comes first and collects "a" and "f".
  Result r = run(ctx, {item(var("x"), "k"), item(fn("collect", {var("y")}), "ys")},
              xy_rows({I(2), N, I(1), Value::float64(1.0), N, I(2), I(1)},
                      {S("a"), S("b"), S("c"), S("d"), S("e"), S("f"), S("g")}));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(table(r.out), (Table{
                              R"(Int64(2) | List([String("a"), String("f")]))",
                              R"(Null | List([String("b"), String("e")]))",
                              R"(Int64(1) | List([String("c"), String("g")]))",
                              R"(Float64(1.0) | List([String("d")]))",
                          }));
}

TEST(MaterializedAggregation, SinglePassAgreesWithItemByItem) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Expression agg;
    std::vector<Value> ys;
    std::string want;  // the aggregate's value for the one group, or the failure
  };
  // Values an aggregate cannot use are skipped: count passes over the null, sum over the boolean
  // (1 + 2.5 = 3.5) and avg over the text ((1 + 2) / 2 = 1.5). Overflow is judged on the final
  // sum: max + 1 - 1 fits again and succeeds, while max + 1 fails.
  const std::vector<Case> cases = {
      {fn("count", {var("y")}), {I(1), Value::null(), S("a")}, "Int64(2)"},
      {fn("sum", {var("y")}), {I(1), Value::float64(2.5), Value::boolean(true)}, "Float64(3.5)"},
      {fn("sum", {var("y")}), {I(kMax), I(1), I(-1)}, "Int64(9223372036854775807)"},
      {fn("sum", {var("y")}),
       {I(kMax), I(1)},
       "Integer overflow in sum: result is outside the 64-bit integer range"},
      {fn("avg", {var("y")}), {I(1), I(2), S("x")}, "Float64(1.5)"},
      {fn("mean", {var("y")}), {Value::null()}, "Null"},
      {fn("min", {var("y")}), {I(3), S("a"), I(1)}, "String(\"a\")"},
      {fn("max", {var("y")}), {Value::float64(2.0), I(2)}, "Float64(2.0)"},
  };
  for (const Case& c : cases) {
    // The same key on every row gives one group, so the aggregate's value is found in output row
    // 0.
    const std::vector<Value> xs(c.ys.size(), I(0));
    FakeAggregationContext ctx;
    // Alone, the aggregate takes the single pass; next to a collect() it goes item by item.
    Result fast = run(ctx, {item(var("x"), "k"), item(c.agg, "v")}, xy_rows(xs, c.ys));
    Result slow = run(ctx, {item(var("x"), "k"), item(c.agg, "v"), item(fn("collect", {var("y")}), "l")},
                   xy_rows(xs, c.ys));
    for (const Result* r : {&fast, &slow}) {
      const std::string got =
          r->error.empty() ? debug_text(*r->out.rows.at(0).projected_value("v")) : r->error;
      EXPECT_EQ(got, c.want) << expression_to_text(c.agg) << (r == &fast ? " single pass" : " by item");
    }
  }
}

// Nodes 1 (A) and 2 (C) share a city; node 3 (B) lives elsewhere.
void add_cities(FakeAggregationContext& ctx) {
  ctx.node_props[{1, "city"}] = S("X");
  ctx.node_props[{2, "city"}] = S("X");
  ctx.node_props[{3, "city"}] = S("Y");
}

// names must be at least as long as nodes, since it is indexed without a check.
std::vector<ResultRow> node_rows(const std::vector<std::uint32_t>& nodes,
                                 const std::vector<std::string>& names) {
  std::vector<ResultRow> rows(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    rows[i].bind_node("n", nodes[i]);
    rows[i].bind_value("name", S(names[i]));
  }
  return rows;
}

TEST(MaterializedAggregation, NodePropertyKeysMergeAndKeepInputOrder) {
  FakeAggregationContext ctx;
  add_cities(ctx);
  // Nodes 1 and 2 take turns in the input, so the expected a1, c1, a2, c2 tells input order from a
  // merge that joins whole nodes, which would give a1, a2, c1, c2.
  Result r = run(ctx, {item(prop("n", "city"), "city"), item(fn("collect", {var("name")}), "names")},
              node_rows({1, 3, 2, 1, 2}, {"a1", "b1", "c1", "a2", "c2"}));
  ASSERT_EQ(r.error, "");
  // Rows of two nodes with the same city form one group, read in input order.
  EXPECT_EQ(table(r.out),
            (Table{R"(String("X") | List([String("a1"), String("c1"), String("a2"), String("c2")]))",
                   R"(String("Y") | List([String("b1")]))"}));
  // The city is read once per node, not once per row.
  EXPECT_EQ(ctx.node_property_reads.load(), 3);
}

TEST(MaterializedAggregation, UnreadableNodeKeyGroupsAsNull) {
  FakeAggregationContext ctx;
  add_cities(ctx);
  ctx.node_props[{3, "city"}] = S("unreadable");
  // Node 3's property does not end the call: both of its rows fall into one null group, which
  // comes first because the first row opens it.
  Result r = run(ctx, {item(prop("n", "city"), "city"), item(fn("count", {star()}), "c")},
              node_rows({3, 1, 3}, {"b1", "a1", "b2"}));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(table(r.out), (Table{"Null | Int64(2)", "String(\"X\") | Int64(1)"}));
}

TEST(MaterializedAggregation, GroupedNodeStaysBound) {
  FakeAggregationContext ctx;
  add_cities(ctx);
  // The key is the node itself, so nodes 1 and 2 stay two groups although they share a city. The
  // output must keep n as a node binding as well as a printable value.
  Result r = run(ctx, {item(var("n")), item(fn("count", {star()}), "c")},
              node_rows({1, 2, 1}, {"a", "b", "c"}));
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.out.rows.size(), 2u);
  EXPECT_EQ(r.out.rows[0].node_binding("n"), 1u);
  EXPECT_EQ(r.out.rows[1].node_binding("n"), 2u);
  EXPECT_EQ(table(r.out), (Table{"NodeRef(1) | Int64(2)", "NodeRef(2) | Int64(1)"}));
}

TEST(MaterializedAggregation, GroupLimitHint) {
  // Value keys: rows that would open a third group are dropped during grouping; rows of the
  // first two still count.
  FakeAggregationContext ctx;
  // The third and fifth rows have key 3 and are dropped, while the fourth and sixth still raise
  // the counts of keys 1 and 2 to two each.
  Result values = run(ctx, {item(var("x"), "k"), item(fn("count", {star()}), "c")},
                   xy_rows({I(1), I(2), I(3), I(1), I(3), I(2)}), false, 2);
  ASSERT_EQ(values.error, "");
  EXPECT_EQ(table(values.out), (Table{"Int64(1) | Int64(2)", "Int64(2) | Int64(2)"}));

  // Node-property keys: the cut comes after merging, so X collects both of its nodes.
  FakeAggregationContext cities;
  add_cities(cities);
  cities.node_props[{4, "city"}] = S("Z");
  // The nodes come as 1, 3, 4, 2 with cities X, Y, Z, X. A cut after the first two nodes would
  // lose node 2's row and count X once instead of twice.
  Result nodes = run(cities, {item(prop("n", "city"), "city"), item(fn("count", {star()}), "c")},
                  node_rows({1, 3, 4, 2}, {"a", "b", "d", "c"}), false, 2);
  ASSERT_EQ(nodes.error, "");
  EXPECT_EQ(table(nodes.out), (Table{"String(\"X\") | Int64(2)", "String(\"Y\") | Int64(1)"}));
}

TEST(MaterializedAggregation, DistinctAppliesToOutputRows) {
  // Both items are named c: the count replaces the key in the row, so groups 1 and 2 give equal
  // rows and DISTINCT keeps the first.
  FakeAggregationContext ctx;
  // Counts for keys 1, 2 and 3 are 2, 2 and 1, so the rows before DISTINCT hold c = 2, 2 and 1.
  // Each value prints twice because the column list names c twice.
  Result r = run(ctx, {item(var("x"), "c"), item(fn("count", {star()}), "c")},
              xy_rows({I(1), I(1), I(2), I(2), I(3)}), true);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(table(r.out), (Table{"Int64(2) | Int64(2)", "Int64(1) | Int64(1)"}));
}

TEST(MaterializedAggregation, FailuresEndTheCall) {
  FakeAggregationContext ctx;
  // The failure is raised in the group key here, then in an aggregate's argument, and last by a
  // sum() that has no argument at all; each message must reach the caller.
  EXPECT_EQ(run(ctx, {item(fn("boom", {}), "k"), item(fn("count", {star()}))}, xy_rows({I(1)}))
                .error,
            "boom");
  EXPECT_EQ(
      run(ctx, {item(var("x")), item(fn("sum", {fn("boom", {})}))}, xy_rows({I(1)})).error,
      "boom");
  EXPECT_EQ(run(ctx, {item(var("x")), item(fn("sum", {}))}, xy_rows({I(1)})).error,
            "sum() requires an argument");
}

TEST(MaterializedAggregation, ParallelAndSequentialGiveTheSameRows) {
  std::vector<Value> xs;
  std::vector<Value> ys;
  for (int i = 0; i < 6000; ++i) {
    // 7 and 53 share no factor, so the keys run through all of 0 to 52 and reach the 53 groups
    // expected below. Neighbouring rows fall into different groups, and y equals the row number,
    // so a collected list shows the order in which its rows were read.
    xs.push_back(I((i * 7) % 53));
    ys.push_back(I(i));
  }
  const std::vector<ReturnItem> items = {item(var("x"), "k"),
                                         item(fn("collect", {var("y")}), "ys"),
                                         item(fn("sum", {var("y")}), "s")};
  FakeAggregationContext seq;
  Result a = run(seq, items, xy_rows(xs, ys));
  FakeAggregationContext par;
  par.parallel = true;
  Result b = run(par, items, xy_rows(xs, ys));
  ASSERT_EQ(a.error, "");
  ASSERT_EQ(b.error, "");
  ASSERT_EQ(a.out.rows.size(), 53u);
  // Comparing whole rows covers group order and the order inside each collected list, as well as
  // the sums.
  EXPECT_EQ(a.out.rows, b.out.rows);

  // A failing group fails the whole region with its message.
  ys[4321] = I(std::numeric_limits<std::int64_t>::max());
  // Two largest integers under key 99, which the formula above cannot produce, make a group of
  // their own whose sum overflows; the other groups still add up without failing.
  ys[4322] = I(std::numeric_limits<std::int64_t>::max());
  xs[4321] = I(99);
  xs[4322] = I(99);
  Result c = run(par, {item(var("x"), "k"), item(fn("sum", {var("y")}), "s")}, xy_rows(xs, ys));
  EXPECT_EQ(c.error, "Integer overflow in sum: result is outside the 64-bit integer range");
}

}  // namespace
}  // namespace tovlex::cypher
