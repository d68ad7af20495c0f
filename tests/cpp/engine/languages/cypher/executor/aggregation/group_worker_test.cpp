/*
 * Checks that collect_group_rows_parallel returns one row per group in group order, looks at the
 * limits once per 4096 groups, and passes a failure on to its caller. It is called in two ways:
 * with a plain row function, or with a factory that makes a separate row function for each range
 * of groups. The fake context counts the limit checks and can be switched to cancelled.
 */
#include "engine/languages/cypher/executor/aggregation/group_worker.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fake_aggregation_context.h"

namespace tovlex::cypher {
namespace {

using namespace tovlex::cypher::testing;

// The row depends on the group number alone, so a test can rebuild the expected row for any
// position.
ResultRow numbered(std::size_t i) {
  ResultRow row;
  row.bind_value("g", Value::int64(static_cast<std::int64_t>(i)));
  return row;
}

TEST(GroupWorker, RowsComeBackInGroupOrder) {
  FakeAggregationContext ctx;
  const std::size_t n = 10000;
  std::vector<ResultRow> rows = collect_group_rows_parallel(n, ctx, numbered);
  ASSERT_EQ(rows.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(rows[i], numbered(i)) << i;
  // The limits are looked at before groups 0, 4096 and 8192 only.
  EXPECT_EQ(ctx.checks.load(), 3);

  FakeAggregationContext idle;
  EXPECT_TRUE(collect_group_rows_parallel(0, idle, numbered).empty());
  EXPECT_EQ(idle.checks.load(), 0);
}

// What a range's function keeps is its own: each range starts with a fresh one and computes its
// groups in order through it.
TEST(GroupWorker, EachRangeKeepsItsOwnState) {
  FakeAggregationContext ctx;
  const std::size_t n = 10000;
  std::atomic<std::size_t> ranges{0};
  std::vector<ResultRow> rows = collect_group_rows_parallel(n, ctx, [&]() -> GroupRowFn {
    ++ranges;
    // The state sits behind shared pointers because the returned lambda is not mutable: it can
    // change what they point to, though not its own captures. -1 marks a range that has not
    // computed a group yet.
    auto seen = std::make_shared<std::int64_t>(0);
    auto first = std::make_shared<std::int64_t>(-1);
    return [seen, first](std::size_t i) {
      if (*first < 0) *first = static_cast<std::int64_t>(i);
      ResultRow row = numbered(i);
      row.bind_value("seen", Value::int64((*seen)++));
      row.bind_value("first", Value::int64(*first));
      return row;
    };
  });
  ASSERT_EQ(rows.size(), n);
  std::set<std::int64_t> firsts;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(*rows[i].projected_value("g"), Value::int64(static_cast<std::int64_t>(i)));
    const std::int64_t first = rows[i].projected_value("first")->as_int64();
    firsts.insert(first);
    // In a range that starts at group 4096, for instance, group 4100 must find 4 calls before it.
    // A counter shared between ranges, or groups taken out of order, would break this equality.
    ASSERT_EQ(rows[i].projected_value("seen")->as_int64(), static_cast<std::int64_t>(i) - first) << i;
  }
  // Each factory call must have led to a first group of its own; a range function made but not
  // used, or used for two ranges, would make the numbers differ.
  EXPECT_EQ(firsts.size(), ranges.load());
  EXPECT_GT(ranges.load(), 1u);
}

TEST(GroupWorker, FirstFailureEndsTheRegion) {
  FakeAggregationContext ctx;
  auto failing = [](std::size_t i) -> ResultRow {
    if (i == 7000) throw EngineError::cypher_execution("group 7000 failed");
    return numbered(i);
  };
  try {
    collect_group_rows_parallel(9000, ctx, failing);
    // FAIL() returns from the test at once, so the cancellation half below runs only after the
    // failure has been caught.
    FAIL() << "the failure must reach the caller";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "group 7000 failed");
  }
  ctx.cancelled = true;
  try {
    collect_group_rows_parallel(1, ctx, numbered);
    FAIL() << "group 0 is always checked";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), "Query cancelled");
  }
}

}  // namespace
}  // namespace tovlex::cypher
