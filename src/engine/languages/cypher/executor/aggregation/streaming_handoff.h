// Hands an aggregating RETURN or WITH over to the streaming aggregation when it qualifies.
//
// A projection qualifies when every aggregate item is exactly one call of count, sum, avg,
// mean, average, min or max with a single argument (DISTINCT allowed) and every other item is an
// expression without an aggregate (a key that can fail only where no aggregate's argument can). Its rows are then folded group by group as they stream
// instead of being grouped whole; an ORDER BY followed by a literal LIMIT right after the
// clause is applied to the aggregated rows as a bounded top-k and taken over too (not inside a
// subquery body, whose imported variables the ORDER BY may read and which are bound again only
// after this step). Anything else is declined, leaving the rows untouched for the ordinary
// projection.
//
// The rows handed back are those of the ordinary road: a WITH's rows keep only the bindings its
// items pass on, and its WHERE filters every group before the taken-over ORDER BY and LIMIT
// choose among the rows that pass.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/aggregation/streaming.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// The items of a streamable projection: grouping item positions, aggregate item positions and
// one spec per aggregate item (both lists in item order).
struct StreamingAggregationPlan {
  std::vector<std::size_t> key_positions;
  std::vector<std::size_t> aggregate_positions;
  std::vector<StreamAggregateSpec> specs;
};

// The plan of `items`, or nothing when no item aggregates or some item does not fit (an
// aggregate inside a larger expression, another aggregate function, a call with other than one
// argument, a window function or `*` as a key, a key that can fail beside an argument that can).
std::optional<StreamingAggregationPlan> plan_streaming_aggregation(
    const std::vector<ReturnItem>& items);

struct StreamingHandoff {
  RowSet rows;
  // Clauses taken over from `index` on: 1; 3 with a following ORDER BY and literal LIMIT; after a
  // WITH, 4 with a RETURN of its columns, ORDER BY and LIMIT, or 2 with the top-k planned of them.
  std::size_t clauses_taken = 1;
};

// Tries clause `index` of `clauses` (a RETURN or WITH) over `rows`. `seed_row` is the seed row
// of a subquery body, or null. `carry` (may be null) names the variables an ORDER BY right after
// a RETURN reads, as for execute_projection. Declined: nothing, and `rows` is untouched. Applied: the
// aggregated rows (filtered by the WITH's WHERE, then ordered and limited when the ORDER BY and
// LIMIT were taken over) and the number of clauses consumed; `rows` was taken. Failures are
// thrown as EngineError.
std::optional<StreamingHandoff> try_streaming_aggregation(CypherExecutor& exec,
                                                          const std::vector<Clause>& clauses,
                                                          std::size_t index, RowSet& rows,
                                                          const ResultRow* seed_row,
                                                          const std::vector<std::string>* carry =
                                                              nullptr);

// The same over rows pulled from `input`, which is called once, and only when the clause
// qualifies (before that nothing is read). With `distinct_properties`, a DISTINCT projection
// of property reads alone (no aggregate) qualifies too: its distinct rows are the groups of
// those reads, kept as the rows come instead of after all of them were built.
std::optional<StreamingHandoff> try_streaming_aggregation_of(
    CypherExecutor& exec, const std::vector<Clause>& clauses, std::size_t index,
    const std::function<RowStream()>& input, const ResultRow* seed_row,
    const std::vector<std::string>* carry = nullptr, bool distinct_properties = false);

}  // namespace tovlex::cypher
