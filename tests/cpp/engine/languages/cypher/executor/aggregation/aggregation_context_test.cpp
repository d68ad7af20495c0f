/*
 * Checks when an executor permits parallel work: its flag must be set and the row count must reach
 * the threshold, so 5000 rows pass and 4999 do not.
 */
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"

#include <gtest/gtest.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"

namespace tovlex::cypher {
namespace {

TEST(ExecutorAggregationContext, ParallelPermission) {
  DirGraph graph;
  ParamMap params;
  CypherExecutor exec(graph, params);
  EXPECT_FALSE(executor_parallel_permitted(exec, 100000, 5000));
  exec.parallel = true;
  EXPECT_TRUE(executor_parallel_permitted(exec, 5000, 5000));
  EXPECT_FALSE(executor_parallel_permitted(exec, 4999, 5000));
  // One spatial config on the graph withdraws the permission, though flag and row count still
  // qualify.
  graph.spatial_configs["Place"] = SpatialConfig{};
  EXPECT_FALSE(executor_parallel_permitted(exec, 5000, 5000));
}

}  // namespace
}  // namespace tovlex::cypher
