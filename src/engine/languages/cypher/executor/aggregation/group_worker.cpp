/*
 * Each range fills a vector of its own, so workers share no output while they run, and the calling
 * thread then moves the rows into one result.
 */
#include "engine/languages/cypher/executor/aggregation/group_worker.h"

#include "engine/util/deadline.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher {

std::vector<ResultRow> collect_group_rows_parallel(std::size_t group_count, AggregateEnvironment& env,
                                                   const std::function<GroupRowFn()>& for_range) {
  if (group_count == 0) return {};
  auto parts = parallel::run_region(group_count, 0, [&](const parallel::Chunk& chunk) {
    const GroupRowFn compute = for_range();
    std::vector<ResultRow> part;
    part.reserve(chunk.size());
    for (std::size_t p = chunk.begin; p < chunk.end; ++p) {
      // Once another worker failed, this range's rows would be dropped anyway.
      if (chunk.stopped()) break;
      // p counts over all groups, not within the range: a range covering 5000 to 7999 holds no
      // multiple of 4096 and makes no check itself.
      if (is_check_position(p)) env.check_limits();
      part.push_back(compute(p));
    }
    return part;
  });
  std::vector<ResultRow> rows;
  rows.reserve(group_count);
  for (auto& part : parts) {
    for (ResultRow& row : part) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ResultRow> collect_group_rows_parallel(std::size_t group_count, AggregateEnvironment& env,
                                                   const GroupRowFn& compute) {
  // Each range gets a copy of compute, but whatever it captured by reference or pointer stays
  // shared, so it must bear concurrent calls.
  return collect_group_rows_parallel(group_count, env, [&]() -> GroupRowFn { return compute; });
}

}  // namespace tovlex::cypher
