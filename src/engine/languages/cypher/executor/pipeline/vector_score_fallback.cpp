/*
 * Ranks in two passes: an optional one moves the rows with a non-null score into a new list, then
 * the shared ORDER BY top-k code sorts, cuts and projects what remains.
 */
#include "engine/languages/cypher/executor/pipeline/vector_score_fallback.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/pipeline/return_clause.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher::pipeline {

RowSet vector_score_top_k_fallback(CypherExecutor& exec,
                                   const Clause::FusedVectorScoreTopK& clause, RowSet rows) {
  if (clause.non_null_only) {
    std::vector<ResultRow> kept;
    kept.reserve(rows.rows.size());
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
      // Position 0 is a check position, so even a short list notices a passed deadline before its
      // first score is computed.
      if (i % kScoreNullCheckRows == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
      if (!exec.evaluate_expression(clause.score_call, rows.rows[i]).is_null())
        kept.push_back(std::move(rows.rows[i]));
    }
    rows.rows = std::move(kept);
  }
  const bool ascending = !clause.descending;
  std::optional<std::uint64_t> item;
  // An index at or past the item count leaves item empty, and the key then has only score_call to
  // sort by.
  if (clause.score_item_index < clause.return_clause.items.size()) item = clause.score_item_index;
  const FusedSortKey key{item, clause.score_call, ascending, ascending};
  return execute_order_by_top_k(exec, clause.return_clause.items, {key}, clause.limit,
                                std::move(rows));
}

}  // namespace tovlex::cypher::pipeline
