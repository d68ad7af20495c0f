#include "engine/languages/cypher/executor/aggregation/group_worker.h"

#include <string>

#include <gtest/gtest.h>

#include "fake_aggregation_context.h"

namespace tovlex::cypher {
namespace {

using namespace tovlex::cypher::testing;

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

TEST(GroupWorker, FirstFailureEndsTheRegion) {
  FakeAggregationContext ctx;
  auto failing = [](std::size_t i) -> ResultRow {
    if (i == 7000) throw EngineError::cypher_execution("group 7000 failed");
    return numbered(i);
  };
  try {
    collect_group_rows_parallel(9000, ctx, failing);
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
