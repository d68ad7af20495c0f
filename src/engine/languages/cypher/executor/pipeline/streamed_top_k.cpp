#include "engine/languages/cypher/executor/pipeline/streamed_top_k.h"

#include <utility>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/retrieval_notes.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/pipeline/return_clause.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher::pipeline {

std::optional<StreamedTopK> stream_match_into_top_k(CypherExecutor& exec,
                                                    std::span<const Clause> clauses, std::size_t i,
                                                    RowSet& rows) {
  const auto* m = clauses[i].as<Clause::Match>();
  if (m == nullptr || i + 1 >= clauses.size()) return std::nullopt;
  const Predicate* filter = nullptr;
  std::size_t at = i + 1;
  if (const auto* where = clauses[at].as<Clause::Where>()) {
    if (at + 1 >= clauses.size() || !joinable_where_filter(where->clause.predicate)) return std::nullopt;
    filter = &where->clause.predicate;
    ++at;
  }
  const auto* top = clauses[at].as<Clause::FusedOrderByTopK>();
  if (top == nullptr || top->limit == 0) return std::nullopt;
  if (!match_join_streams(exec, m->clause, rows)) return std::nullopt;

  TopKProjection heap(exec, top->return_clause.items, top->sort_keys, top->limit);
  RowStream stream = stream_match_join(exec, m->clause, std::move(rows), filter);
  if (stream.visit) {
    stream.visit([&](const ResultRow& row) { heap.offer(row); });
  } else {
    while (std::optional<ResultRow> row = stream.next()) heap.offer(std::move(*row));
  }
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  if (heap.offered() > 0) record_exact_orderings(exec, top->sort_keys);
  return StreamedTopK{std::move(heap).finish(), at};
}

}  // namespace tovlex::cypher::pipeline
