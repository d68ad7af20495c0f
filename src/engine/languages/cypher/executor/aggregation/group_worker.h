// The parallel computation of per-group results.
//
// Materialised aggregation first groups its rows, then computes one output row per group; with
// many groups over a large input that second step runs on the query thread pool. The groups
// are cut into contiguous ranges, each worker computes its range in order, and the ranges are
// joined in group order, so the rows never depend on scheduling. Before a group whose position
// is a multiple of 4096 (position 0 included) the deadline and the cancel flag are checked.
// The first failure of any worker ends the region: workers stop taking new groups, computed
// rows are dropped and that failure is rethrown on the calling thread (later ones are lost).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

using GroupRowFn = std::function<ResultRow(std::size_t)>;

// compute(i) for every group position i in [0, group_count), in parallel; the rows in group
// order. No group, no clock reading.
std::vector<ResultRow> collect_group_rows_parallel(std::size_t group_count, AggregateEnvironment& env,
                                                   const GroupRowFn& compute);

// The same where `compute` is what for_range() gives on the worker of the range that holds i,
// called once per range: what it keeps across the range's groups no other worker touches.
std::vector<ResultRow> collect_group_rows_parallel(std::size_t group_count, AggregateEnvironment& env,
                                                   const std::function<GroupRowFn()>& for_range);

}  // namespace tovlex::cypher
