/*
 * Feeds the rows of a MATCH into a bounded heap and returns the finished rows with the position of
 * the clause they complete. Both entry points first inspect the clauses and ask whether the rows
 * can stream, giving nothing if not; only then do they consume or produce rows. Both end in
 * fold_into_top_k, which drains the stream.
 */
#include "engine/languages/cypher/executor/pipeline/streamed_top_k.h"

#include <utility>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/retrieval_notes.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/pipeline/return_clause.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher::pipeline {

namespace {

// The planner's top-k after the MATCH at `i`, with the WHERE between them when there is one
// that judges each row alone.
struct TopKAfterMatch {
  // Points into the clause list, as `filter` does, so the clauses must outlive this struct.
  const Clause::FusedOrderByTopK* top = nullptr;
  const Predicate* filter = nullptr;
  std::size_t at = 0;
};

// Steps over at most one WHERE: for MATCH, WHERE, top-k with i = 0, `at` goes from 1 to 2 and
// `filter` is set. A WHERE that comes last or that joinable_where_filter refuses ends the attempt,
// as does a limit of 0.
std::optional<TopKAfterMatch> top_k_after(std::span<const Clause> clauses, std::size_t i) {
  TopKAfterMatch out;
  out.at = i + 1;
  if (out.at >= clauses.size()) return std::nullopt;
  if (const auto* where = clauses[out.at].as<Clause::Where>()) {
    if (out.at + 1 >= clauses.size() || !joinable_where_filter(where->clause.predicate)) {
      return std::nullopt;
    }
    out.filter = &where->clause.predicate;
    ++out.at;
  }
  out.top = clauses[out.at].as<Clause::FusedOrderByTopK>();
  if (out.top == nullptr || out.top->limit == 0) return std::nullopt;
  return out;
}

StreamedTopK fold_into_top_k(CypherExecutor& exec, const TopKAfterMatch& tail, RowStream stream) {
  TopKProjection heap(exec, tail.top->return_clause.items, tail.top->sort_keys, tail.top->limit);
  // A visited row is only lent, so it is offered by const reference; a row from next() is owned
  // here and can be moved.
  if (stream.visit) {
    stream.visit([&](const ResultRow& row) { heap.offer(row); });
  } else {
    while (std::optional<ResultRow> row = stream.next()) heap.offer(std::move(*row));
  }
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  if (heap.offered() > 0) record_exact_orderings(exec, tail.top->sort_keys);
  return StreamedTopK{std::move(heap).finish(), tail.at};
}

}  // namespace

std::optional<StreamedTopK> stream_match_into_top_k(CypherExecutor& exec,
                                                    std::span<const Clause> clauses, std::size_t i,
                                                    RowSet& rows) {
  const auto* m = clauses[i].as<Clause::Match>();
  if (m == nullptr) return std::nullopt;
  const std::optional<TopKAfterMatch> tail = top_k_after(clauses, i);
  // `rows` is moved only after these checks pass, so a refusal leaves it intact for the caller.
  if (!tail || !match_join_streams(exec, m->clause, rows)) return std::nullopt;
  return fold_into_top_k(exec, *tail, stream_match_join(exec, m->clause, std::move(rows), tail->filter));
}

std::optional<StreamedTopK> stream_first_match_into_top_k(CypherExecutor& exec,
                                                          std::span<const Clause> clauses) {
  const auto* m = clauses[0].as<Clause::Match>();
  if (m == nullptr) return std::nullopt;
  if (const std::optional<TopKAfterMatch> tail = top_k_after(clauses, 0)) {
    // stream_fresh_match is given no filter, so a WHERE before the top-k is refused.
    if (tail->filter != nullptr || !fresh_match_streams(exec, m->clause)) return std::nullopt;
    return fold_into_top_k(exec, *tail, stream_fresh_match(exec, m->clause));
  }
  // MATCH ... MATCH ... [WHERE] top-k: the first MATCH's rows kept by their values, the join
  // streamed over them.
  if (clauses.size() < 3) return std::nullopt;
  const auto* join = clauses[1].as<Clause::Match>();
  if (join == nullptr) return std::nullopt;
  const std::optional<TopKAfterMatch> tail = top_k_after(clauses, 1);
  if (!tail || !fresh_match_join_streams(exec, m->clause, join->clause)) return std::nullopt;
  CompactRows first = fresh_compact_rows(exec, m->clause);
  // Without first rows the join has nothing to extend, so it is skipped; the empty result still
  // carries the RETURN's column names.
  if (first.size() == 0) {
    RowSet none;
    none.columns = projection_column_names(tail->top->return_clause.items);
    return StreamedTopK{std::move(none), tail->at};
  }
  return fold_into_top_k(exec, *tail,
                         stream_compact_join(exec, join->clause, std::move(first), tail->filter));
}

}  // namespace tovlex::cypher::pipeline
