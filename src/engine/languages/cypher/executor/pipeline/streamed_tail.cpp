#include "engine/languages/cypher/executor/pipeline/streamed_tail.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/retrieval_notes.h"
#include "engine/languages/cypher/executor/match_clause/match_join.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/pipeline/return_clause.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher::pipeline {
namespace {

// A RETURN DISTINCT whose items are evaluated row by row (no aggregate, window, `*` or HAVING)
// and are not all bare variables (those are deduplicated by their nodes before any value is
// made).
bool streamable_distinct(const Clause& clause) {
  const auto* r = clause.as<Clause::Return>();
  if (r == nullptr || !r->clause.distinct || r->clause.having || r->clause.items.empty()) {
    return false;
  }
  bool all_variables = true;
  for (const ReturnItem& item : r->clause.items) {
    if (item.expression.is<Expression::Star>() ||
        item.expression.is<Expression::WindowFunction>() ||
        executor::expression_contains_aggregate(item.expression)) {
      return false;
    }
    all_variables = all_variables && item.expression.is<Expression::Variable>();
  }
  return !all_variables;
}

// The step after the MATCH at `i` that takes its rows as they come, with the WHERE between them
// when there is one that judges each row alone.
struct TailAfterMatch {
  const Clause::FusedOrderByTopK* top = nullptr;
  const ReturnClause* distinct = nullptr;
  const Predicate* filter = nullptr;
  std::size_t at = 0;
};

std::optional<TailAfterMatch> tail_after(std::span<const Clause> clauses, std::size_t i) {
  TailAfterMatch out;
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
  if (out.top != nullptr) {
    if (out.top->limit == 0) return std::nullopt;
    return out;
  }
  if (streamable_distinct(clauses[out.at])) {
    out.distinct = &clauses[out.at].as<Clause::Return>()->clause;
    return out;
  }
  return std::nullopt;
}

template <class Visit>
void each_row(RowStream& stream, Visit&& visit) {
  if (stream.visit) {
    stream.visit([&](const ResultRow& row) { visit(row); });
  } else {
    while (std::optional<ResultRow> row = stream.next()) visit(*row);
  }
}

StreamedTail fold_into_top_k(CypherExecutor& exec, const TailAfterMatch& tail, RowStream stream) {
  TopKProjection heap(exec, tail.top->return_clause.items, tail.top->sort_keys, tail.top->limit);
  each_row(stream, [&](const ResultRow& row) { heap.offer(row); });
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  if (heap.offered() > 0) record_exact_orderings(exec, tail.top->sort_keys);
  return StreamedTail{std::move(heap).finish(), tail.at};
}

// The first row of each distinct list of the items' values, each item evaluated on every row as
// the projection would (a failing one fails the step). The RETURN then projects the kept rows.
StreamedTail fold_into_distinct(CypherExecutor& exec, const TailAfterMatch& tail,
                                RowStream stream) {
  std::vector<Expression> folded;
  folded.reserve(tail.distinct->items.size());
  for (const ReturnItem& item : tail.distinct->items) {
    folded.push_back(fold_constant_expression(exec, item.expression));
  }
  const CypherExecutor& reader = exec;
  absl::flat_hash_set<std::vector<Value>, ValueListHash> seen;
  std::vector<Value> key;
  RowSet kept;
  kept.columns = stream.columns;
  each_row(stream, [&](const ResultRow& row) {
    key.clear();
    for (const Expression& e : folded) key.push_back(reader.evaluate_expression(e, row));
    // A repeated key, the common case, is looked up without a copy.
    if (seen.contains(key)) return;
    seen.insert(key);
    kept.rows.push_back(row);
  });
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  // The RETURN at `at` still runs over the kept rows.
  return StreamedTail{std::move(kept), tail.at - 1};
}

StreamedTail fold_into_tail(CypherExecutor& exec, const TailAfterMatch& tail, RowStream stream) {
  if (tail.top != nullptr) return fold_into_top_k(exec, tail, std::move(stream));
  return fold_into_distinct(exec, tail, std::move(stream));
}

}  // namespace

std::optional<StreamedTail> stream_match_into_tail(CypherExecutor& exec,
                                                   std::span<const Clause> clauses, std::size_t i,
                                                   RowSet& rows) {
  const auto* m = clauses[i].as<Clause::Match>();
  if (m == nullptr) return std::nullopt;
  const std::optional<TailAfterMatch> tail = tail_after(clauses, i);
  if (!tail || !match_join_streams(exec, m->clause, rows)) return std::nullopt;
  return fold_into_tail(exec, *tail,
                        stream_match_join(exec, m->clause, std::move(rows), tail->filter));
}

std::optional<StreamedTail> stream_first_match_into_tail(CypherExecutor& exec,
                                                         std::span<const Clause> clauses) {
  const auto* m = clauses[0].as<Clause::Match>();
  if (m == nullptr) return std::nullopt;
  if (const std::optional<TailAfterMatch> tail = tail_after(clauses, 0)) {
    if (!fresh_match_streams(exec, m->clause)) return std::nullopt;
    return fold_into_tail(exec, *tail, stream_match_join(exec, m->clause, RowSet{}, tail->filter));
  }
  // MATCH ... MATCH ... [WHERE] and the step: the first MATCH's rows kept by their values, the
  // join streamed over them.
  if (clauses.size() < 3) return std::nullopt;
  const auto* join = clauses[1].as<Clause::Match>();
  if (join == nullptr) return std::nullopt;
  const std::optional<TailAfterMatch> tail = tail_after(clauses, 1);
  if (!tail || !fresh_match_join_streams(exec, m->clause, join->clause)) return std::nullopt;
  CompactRows first = fresh_compact_rows(exec, m->clause);
  if (first.size() == 0) {
    // No rows to join: the join and the step see none, as on the ordinary road.
    RowSet none;
    if (tail->top != nullptr) {
      none.columns = projection_column_names(tail->top->return_clause.items);
      return StreamedTail{std::move(none), tail->at};
    }
    return StreamedTail{std::move(none), tail->at - 1};
  }
  return fold_into_tail(exec, *tail,
                        stream_compact_join(exec, join->clause, std::move(first), tail->filter));
}

}  // namespace tovlex::cypher::pipeline
