/*
 * Checks aggregation over row streams on two levels: accumulators fed values directly, then whole
 * plans run against a fake context. Accumulator tests go through fold, which adds values and lets
 * finish print the result; a merged pair must print the same text as one fold over both inputs.
 * Plan tests hand rows to stream, which plans, executes and drains the output into an Outcome that
 * table turns into text. Errors are kept as message strings, so they compare like results. The
 * last two tests also use reference computations: a stable sort of the full output, and the
 * materialized aggregation.
 */
#include "engine/languages/cypher/executor/aggregation/streaming.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/records/debug_text.h"
#include "engine/languages/cypher/executor/aggregation/materialized.h"
#include "engine/languages/cypher/executor/aggregation/streaming_handoff.h"
#include "fake_aggregation_context.h"

namespace tovlex::cypher {
namespace streaming_test {

using namespace tovlex::cypher::testing;
using K = StreamAggregateKind;

// The constructor chosen matters in the tables below, because results are compared as text that
// includes the type: I(1) prints as Int64(1) and D(1.0) as Float64(1.0).
Value I(std::int64_t i) { return Value::int64(i); }
Value D(double d) { return Value::float64(d); }
Value S(std::string_view s) { return Value::string(s); }
Value B(bool b) { return Value::boolean(b); }
const Value N = Value::null();
// The largest Int64, so adding 1 leaves the range. Its negation is still representable, which lets
// the merge cases cancel it exactly.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Turns an EngineError raised while finishing into its message, so a case can expect an overflow
// in the same string field as a value. An error thrown while values are being added is not caught
// here and would escape fold.
std::string finish(const StreamAccumulator& acc, K kind, bool distinct) {
  try {
    return debug_text(acc.finish_with_distinct(distinct, kind));
  } catch (const EngineError& e) {
    return e.message();
  }
}

// Plain values are added under their kind, while distinct values are collected without one and the
// kind is applied at the finish. The distinct flag must therefore be the same for adding and
// finishing, which is why one parameter drives both.
std::string fold(K kind, bool distinct, const std::vector<Value>& xs) {
  StreamAccumulator acc;
  for (const Value& x : xs) {
    if (distinct) {
      acc.add_distinct_value(x);
    } else {
      acc.add(x, kind);
    }
  }
  return finish(acc, kind, distinct);
}

TEST(StreamAccumulator, ResultsTable) {
  struct Case {
    K kind;
    bool distinct;
    std::vector<Value> xs;
    std::string want;
  };
  // Overflow is judged on the final total, not on each addition: kMax + 1 ends in this message,
  // but kMax + 1 - 1 passes through the same out-of-range sum and still gives kMax.
  const std::string overflow = "Integer overflow in sum: result is outside the 64-bit integer range";
  // The first value seen wins a tie between equal numbers: min over 1, 1.0 stays Int64(1) and max
  // over 1.0, 1 stays Float64(1.0). DISTINCT still tells the two apart, so 1, 1.0, 1, null counts
  // 2. Values that are not numbers stay out of the divisor of a mean as well as its sum: true and
  // 3 average to 3.0, not 1.5.
  const std::vector<Case> cases = {
      {K::Sum, false, {I(1), I(2), I(3)}, "Int64(6)"},
      {K::Sum, false, {I(1), D(2.5)}, "Float64(3.5)"},
      // Booleans are not numbers: summing them gives what the materialised sum gives.
      {K::Sum, false, {B(true), B(true), B(false)}, "Int64(0)"},
      {K::Mean, false, {B(true), I(3)}, "Float64(3.0)"},
      {K::Sum, false, {S("a"), S("b")}, "Int64(0)"},
      {K::Sum, false, {I(kMax), I(1)}, overflow},
      {K::Sum, false, {I(kMax), I(1), I(-1)}, "Int64(9223372036854775807)"},
      {K::Sum, false, {Value::unique_id(4), I(1)}, "Int64(5)"},  // a node id is an integer
      {K::Mean, false, {I(1), I(2)}, "Float64(1.5)"},
      {K::Mean, false, {N, N}, "Null"},
      {K::Min, false, {I(3), N, I(1)}, "Int64(1)"},
      {K::Min, false, {I(1), D(1.0)}, "Int64(1)"},
      {K::Max, false, {D(1.0), I(1)}, "Float64(1.0)"},
      {K::Max, false, {}, "Null"},
      {K::CountValues, false, {I(1), N, S("a")}, "Int64(2)"},
      {K::CountValues, true, {I(1), D(1.0), I(1), N}, "Int64(2)"},
      {K::Sum, true, {I(2), I(2), I(3)}, "Int64(5)"},
      {K::Mean, true, {I(2), I(2), I(4)}, "Float64(3.0)"},
      {K::Min, true, {S("b"), S("a"), S("a")}, "String(\"a\")"},
      {K::Sum, true, {}, "Int64(0)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fold(c.kind, c.distinct, c.xs), c.want)
        << static_cast<int>(c.kind) << (c.distinct ? " DISTINCT over " : " over ")
        << debug_text(c.xs);
  }
}

// Splitting the input over two accumulators must not show in the result, including which error is
// raised. The expected text comes from folding the left values and then the right ones, so
// order-dependent results follow the left side first.
TEST(StreamAccumulator, MergeGivesWhatOneAccumulatorGives) {
  struct Case {
    K kind;
    bool distinct;
    std::vector<Value> left, right;
  };
  // The first case needs partial sums that can leave the Int64 range: the left holds 2 * kMax, yet
  // the merged total is 5. A mean must merge sum and count, as 1 with 2, 6 is 3.0 while averaging
  // the two means gives 2.5. Distinct sums must merge the sets, as {1, 2} with {2, 3} is 6 while
  // adding the partial sums gives 8.
  const std::vector<Case> cases = {
      {K::Sum, false, {I(kMax), I(kMax)}, {I(-kMax), I(-kMax), I(5)}},
      {K::Sum, false, {I(kMax)}, {I(kMax)}},
      {K::Sum, false, {I(1)}, {D(0.5)}},
      {K::Sum, false, {S("x")}, {I(2)}},
      {K::Mean, false, {I(1)}, {I(2), I(6)}},
      {K::Min, false, {I(5), S("z")}, {I(1)}},
      {K::Max, false, {}, {I(1), I(9)}},
      {K::CountValues, true, {I(1), I(2)}, {I(2), I(3)}},
      {K::Sum, true, {I(1), I(2)}, {I(2), I(3)}},
  };
  for (const Case& c : cases) {
    StreamAccumulator left;
    StreamAccumulator right;
    for (const Value& x : c.left) c.distinct ? left.add_distinct_value(x) : left.add(x, c.kind);
    for (const Value& x : c.right) c.distinct ? right.add_distinct_value(x) : right.add(x, c.kind);
    // The right side is given up to the merge and not read again; the expected result is built
    // from the case's own vectors.
    left.merge(std::move(right));
    std::vector<Value> all = c.left;
    all.insert(all.end(), c.right.begin(), c.right.end());
    EXPECT_EQ(finish(left, c.kind, c.distinct), fold(c.kind, c.distinct, all))
        << static_cast<int>(c.kind) << " " << debug_text(all);
  }
  // Node ids and ordinary values must be kept apart when counting distinct entries. Node 2 occurs
  // on both sides and counts once, but the integer 2 does not collapse into it.
  StreamAccumulator a;
  StreamAccumulator b;
  a.add_distinct_node(1);
  a.add_distinct_node(2);
  b.add_distinct_node(2);
  b.add_distinct_value(I(2));
  a.merge(std::move(b));
  EXPECT_EQ(finish(a, K::CountValues, true), "Int64(3)");  // nodes 1, 2 and the value 2
}

// ---- the aggregation ---------------------------------------------------------------------------

RowStream stream_of(std::vector<ResultRow> rows, std::size_t fail_at = SIZE_MAX) {
  // Shared ownership keeps the rows alive inside the closure after this function returns, and
  // copying the closure does not copy the rows.
  auto source = std::make_shared<std::vector<ResultRow>>(std::move(rows));
  RowStream s;
  s.next = [source, fail_at, i = std::size_t{0}]() mutable -> std::optional<ResultRow> {
    if (i == fail_at) throw EngineError::cypher_execution("source failed");
    if (i >= source->size()) return std::nullopt;
    return (*source)[i++];
  };
  return s;
}

// An empty error means the run completed. After a failure during draining, columns and the rows
// already pulled remain set, so tests check error before they rely on the rows.
struct Outcome {
  std::vector<std::string> columns;
  std::vector<ResultRow> rows;
  std::string error;
};

// Runs one aggregation from planning to the last output row. The output is drained before
// returning, so the local clause and plan, and the caller's top_k, outlive the stream that may
// refer to them.
Outcome stream(FakeAggregationContext& ctx, const std::vector<ReturnItem>& items,
               std::vector<ResultRow> rows, bool distinct = false,
               std::optional<std::uint64_t> hint = std::nullopt,
               std::size_t fail_at = SIZE_MAX, const StreamTopK* top_k = nullptr) {
  ReturnClause clause;
  clause.items = items;
  clause.distinct = distinct;
  clause.group_limit_hint = hint;
  auto plan = plan_streaming_aggregation(items);
  // ASSERT_TRUE cannot be used in a function that returns a value, so the expectation records the
  // failure and the early return below avoids dereferencing an empty plan.
  EXPECT_TRUE(plan.has_value());
  Outcome o;
  if (!plan) return o;
  // Building the stream and pulling from it are both covered, so a test need not know at which of
  // the two points an error surfaces.
  try {
    RowStream out = execute_streaming_aggregation(ctx, stream_of(std::move(rows), fail_at), clause,
                                                  plan->key_positions, plan->aggregate_positions,
                                                  plan->specs, nullptr, false, top_k);
    o.columns = out.columns;
    while (auto row = out.next()) o.rows.push_back(std::move(*row));
  } catch (const EngineError& e) {
    o.error = e.message();
  }
  return o;
}

// Prints one line per row with cells in the order of columns. Cells are looked up by name, so two
// columns sharing a name show the same value. A column the row does not project prints as
// <missing>, which keeps it distinct from a projected Null.
std::vector<std::string> table(const std::vector<std::string>& columns,
                               const std::vector<ResultRow>& rows) {
  std::vector<std::string> out;
  for (const ResultRow& row : rows) {
    std::string line;
    for (const std::string& c : columns) {
      if (!line.empty()) line += " | ";
      const Value* v = row.projected_value(c);
      line += v ? debug_text(*v) : "<missing>";
    }
    out.push_back(line);
  }
  return out;
}
std::vector<std::string> table(const Outcome& o) { return table(o.columns, o.rows); }

using Table = std::vector<std::string>;

// Row i binds nodes[i] as n and xs[i] as x. xs must be at least as long as nodes, since it is
// indexed without a check.
std::vector<ResultRow> node_rows(const std::vector<std::uint32_t>& nodes,
                                 const std::vector<Value>& xs) {
  std::vector<ResultRow> rows(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    rows[i].bind_node("n", nodes[i]);
    rows[i].bind_value("x", xs[i]);
  }
  return rows;
}

// Nodes 1 and 2 share a city on purpose, so grouping by the property must join rows that come from
// different nodes.
void add_cities(FakeAggregationContext& ctx) {
  ctx.node_props[{1, "city"}] = S("X");
  ctx.node_props[{2, "city"}] = S("X");
  ctx.node_props[{3, "city"}] = S("Y");
}

// Without a key, an empty input still gives one row: counts and sums are 0, while avg, min and max
// are Null. With a key there is no group, hence no row.
TEST(StreamingAggregation, EmptyStream) {
  FakeAggregationContext ctx;
  Outcome global = stream(ctx,
                          {item(fn("count", {star()})), item(fn("count", {var("x")}), "cv"),
                           item(fn("sum", {var("x")}), "s"), item(fn("avg", {var("x")}), "a"),
                           item(fn("min", {var("x")}), "lo"), item(fn("max", {var("x")}, true), "hi")},
                          {});
  ASSERT_EQ(global.error, "");
  EXPECT_EQ(global.columns, (std::vector<std::string>{"count(*)", "cv", "s", "a", "lo", "hi"}));
  EXPECT_EQ(table(global), (Table{"Int64(0) | Int64(0) | Int64(0) | Null | Null | Null"}));
  Outcome grouped = stream(ctx, {item(prop("n", "city")), item(fn("count", {star()}))}, {});
  EXPECT_TRUE(grouped.rows.empty());
  // An empty stream performs no check of the limits.
  EXPECT_EQ(ctx.checks.load(), 0);
}

// City X collects the rows of nodes 1, 2 and 1 with x 5, 1 and 5: count 3, sum 11, minimum 1, and
// 2 distinct nodes. Groups come out in first-seen order, X before Y.
TEST(StreamingAggregation, NodeKeysMergeByPropertyValue) {
  FakeAggregationContext ctx;
  add_cities(ctx);
  Outcome o = stream(ctx,
                     {item(prop("n", "city"), "city"), item(fn("count", {star()}), "c"),
                      item(fn("sum", {var("x")}), "s"), item(fn("count", {var("n")}, true), "nodes"),
                      item(fn("min", {var("x")}), "lo")},
                     node_rows({1, 3, 2, 1}, {I(5), I(7), I(1), I(5)}));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(table(o), (Table{"String(\"X\") | Int64(3) | Int64(11) | Int64(2) | Int64(1)",
                             "String(\"Y\") | Int64(1) | Int64(7) | Int64(1) | Int64(7)"}));
  // Four rows cost three reads: the second row on node 1 adds none.
  EXPECT_EQ(ctx.node_property_reads.load(), 3);
}

// When the key is the node itself, an output row must carry the node binding as well as the
// projected value.
TEST(StreamingAggregation, GroupedNodeStaysBound) {
  FakeAggregationContext ctx;
  Outcome o = stream(ctx, {item(var("n")), item(fn("count", {star()}), "c")},
                     node_rows({4, 4, 6}, {N, N, N}));
  ASSERT_EQ(o.error, "");
  ASSERT_EQ(o.rows.size(), 2u);
  EXPECT_EQ(o.rows[0].node_binding("n"), 4u);
  EXPECT_EQ(o.rows[1].node_binding("n"), 6u);
  EXPECT_EQ(table(o), (Table{"NodeRef(4) | Int64(2)", "NodeRef(6) | Int64(1)"}));
}

TEST(StreamingAggregation, GroupLimitAndDistinct) {
  FakeAggregationContext ctx;
  std::vector<ResultRow> rows(6);
  const std::vector<Value> xs = {I(1), I(2), I(3), I(1), I(3), I(2)};
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].bind_value("x", xs[i]);
  // With a hint of 2, the third key opens no group, but later rows still feed the groups already
  // open: the last row, x = 2, raises that count to 2.
  Outcome limited = stream(ctx, {item(var("x"), "k"), item(fn("count", {star()}), "c")}, rows,
                           false, 2);
  EXPECT_EQ(table(limited), (Table{"Int64(1) | Int64(2)", "Int64(2) | Int64(2)"}));

  // Key and count share the name c, and the count is what the column shows. All three groups have
  // count 2, so DISTINCT leaves a single row.
  Outcome distinct = stream(ctx, {item(var("x"), "c"), item(fn("count", {star()}), "c")}, rows,
                            true);
  EXPECT_EQ(table(distinct), (Table{"Int64(2) | Int64(2)"}));
}

TEST(StreamingAggregation, Failures) {
  FakeAggregationContext ctx;
  std::vector<ResultRow> rows(3);
  for (auto& r : rows) r.bind_value("x", I(kMax));
  EXPECT_EQ(stream(ctx, {item(fn("sum", {var("x")}))}, rows).error,
            "Integer overflow in sum: result is outside the 64-bit integer range");
  // The two rows read before the failure already sum to 2 * kMax, yet the source's error is
  // reported, because overflow is not raised until the sum is finished.
  EXPECT_EQ(stream(ctx, {item(fn("sum", {var("x")}))}, rows, false, std::nullopt, 2).error,
            "source failed");
  EXPECT_EQ(stream(ctx, {item(prop("n", "x")), item(fn("sum", {fn("boom", {})}))}, rows).error,
            "boom");
  // Set last because the context is shared with the runs above, which must reach their own errors.
  ctx.cancelled = true;
  EXPECT_EQ(stream(ctx, {item(fn("count", {star()}))}, rows).error, "Query cancelled");
}

// A top-k over the groups keeps the rows a stable sort of every output row by the same keys
// would put first, and fails where building every row fails.
TEST(StreamingAggregation, TopKKeepsTheFirstRowsOfTheFullOrder) {
  // Groups in first-seen order: 1 (c 2, s 3), 2 (c 2, s 3), null (c 1, s 3), 3 (c 2, s 1.5),
  // 4 (c 1, s null).
  const std::vector<Value> ks = {I(1), I(2), N, I(1), I(3), I(2), I(3), I(4)};
  const std::vector<Value> xs = {I(1), I(2), I(3), I(2), D(0.5), I(1), I(1), N};
  // Builds new rows for each run, since stream takes its rows by value and moves them into the
  // source.
  auto rows = [&] {
    std::vector<ResultRow> out(ks.size());
    for (std::size_t i = 0; i < ks.size(); ++i) {
      out[i].bind_value("k", ks[i]);
      out[i].bind_value("x", xs[i]);
    }
    return out;
  };
  const std::vector<ReturnItem> items = {item(var("k"), "k"), item(fn("count", {star()}), "c"),
                                         item(fn("sum", {var("x")}), "s")};
  const SortFlag asc{true, true}, desc{false, false}, desc_nulls_last{false, true};
  struct Case {
    std::vector<std::size_t> keys;
    std::vector<SortFlag> flags;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {{2}, {desc}, 2},             // ties on s: earlier groups first
      {{1, 2}, {desc, asc}, 3},     // c, then s
      {{0}, {asc}, 3},              // the key item, null last
      {{0}, {desc}, 2},             // null first
      {{2}, {desc_nulls_last}, 5},  // every group
      {{2}, {asc}, 100},            // more than there are
      {{1}, {asc}, 0},
  };
  FakeAggregationContext ctx;
  // One run without a top-k supplies the full output that each case sorts and cuts.
  const Outcome all = stream(ctx, items, rows());
  ASSERT_EQ(all.error, "");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::vector<std::size_t> order(all.rows.size());
    for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
    auto keys_of = [&](std::size_t r) {
      std::vector<Value> out;
      for (std::size_t k : c.keys) out.push_back(*all.rows[r].projected_value(all.columns[k]));
      return out;
    };
    // Stability matters: r starts in output order, so tied groups keep it. For c descending then s
    // ascending with limit 3, groups 1, 2 and 3 have c 2; group 3 leads with s 1.5, then 1 and 2
    // tie at 3 and stay in that order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return compare_order_keys(keys_of(a), keys_of(b), c.flags) < 0;
    });
    std::vector<ResultRow> expected;
    for (std::size_t r = 0; r < order.size() && r < c.limit; ++r) expected.push_back(all.rows[order[r]]);

    const StreamTopK top{c.keys, c.flags, c.limit};
    const Outcome kept = stream(ctx, items, rows(), false, std::nullopt, SIZE_MAX, &top);
    ASSERT_EQ(kept.error, "") << i;
    EXPECT_EQ(table(kept), table(all.columns, expected)) << i;
  }

  // An overflowing sum in a group the limit drops still fails the step.
  std::vector<ResultRow> big = rows();
  for (int i = 0; i < 2; ++i) {
    ResultRow r;
    r.bind_value("k", I(9));
    r.bind_value("x", I(kMax));
    big.push_back(std::move(r));
  }
  // Groups 1, 2, 3 and 9 tie at c 2, so the earliest, 1, takes the single place and 9 is dropped.
  const StreamTopK first{{1}, {desc}, 1};
  EXPECT_EQ(stream(ctx, items, big, false, std::nullopt, SIZE_MAX, &first).error,
            "Integer overflow in sum: result is outside the 64-bit integer range");

  // A global aggregate over no rows: its one row, unless the limit is 0.
  const std::vector<ReturnItem> global = {item(fn("count", {star()}), "c")};
  const StreamTopK one{{0}, {asc}, 1}, none{{0}, {asc}, 0};
  EXPECT_EQ(table(stream(ctx, global, {}, false, std::nullopt, SIZE_MAX, &one)), (Table{"Int64(0)"}));
  EXPECT_TRUE(stream(ctx, global, {}, false, std::nullopt, SIZE_MAX, &none).rows.empty());
}

// Both aggregation paths give the same rows for a streamable projection.
TEST(StreamingAggregation, AgreesWithMaterializedAggregation) {
  // Mixes integers, a float, booleans, a string and null. City X receives the integer 1 twice, so
  // the plain and DISTINCT aggregates differ there, while 2.5 occurs once in each city, so
  // distinct values must be tracked per group.
  const std::vector<Value> xs = {I(1), B(true), D(2.5), N, S("a"), I(4), B(false), I(1), D(2.5)};
  const std::vector<std::uint32_t> nodes = {1, 2, 3, 1, 3, 2, 1, 1, 2};
  const std::vector<ReturnItem> items = {
      item(prop("n", "city"), "city"), item(fn("count", {star()}), "c"),
      item(fn("count", {var("x")}), "cx"), item(fn("sum", {var("x")}), "s"),
      item(fn("avg", {var("x")}), "a"), item(fn("min", {var("x")}), "lo"),
      item(fn("max", {var("x")}), "hi"), item(fn("sum", {var("x")}, true), "sd"),
      item(fn("count", {var("x")}, true), "cd")};
  FakeAggregationContext s_ctx;
  add_cities(s_ctx);
  Outcome streamed = stream(s_ctx, items, node_rows(nodes, xs));
  ASSERT_EQ(streamed.error, "");

  // A separate context with the same cities keeps anything the streaming run left behind from
  // influencing this one.
  FakeAggregationContext m_ctx;
  add_cities(m_ctx);
  ReturnClause clause;
  clause.items = items;
  RowSet in;
  in.rows = node_rows(nodes, xs);
  RowSet materialized = materialized_aggregation(m_ctx, clause, std::move(in));
  EXPECT_EQ(table(streamed), table(materialized.columns, materialized.rows));
  EXPECT_EQ(streamed.columns, materialized.columns);
}

}  // namespace
}  // namespace tovlex::cypher
