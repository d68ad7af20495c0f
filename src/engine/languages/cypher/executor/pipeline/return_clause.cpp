#include "engine/languages/cypher/executor/pipeline/return_clause.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/sort_keys.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/util/error.h"

namespace tovlex::cypher::pipeline {

std::vector<std::optional<std::size_t>> keys_standing_for_items(
    const std::vector<FusedSortKey>& keys, std::size_t item_count) {
  std::vector<std::optional<std::size_t>> item_key(item_count);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (!keys[k].return_item) continue;
    const std::uint64_t item = *keys[k].return_item;
    TOVLEX_CHECK(item < item_count, "top-k sort key names a RETURN item that does not exist");
    if (!item_key[item]) item_key[item] = k;
  }
  return item_key;
}

TopKRowReader::TopKRowReader(CypherExecutor& exec, const std::vector<ReturnItem>& items,
                             const std::vector<FusedSortKey>& keys, bool drop_null_first_key)
    : reader_(exec), items_(items), keys_(keys), drop_null_first_key_(drop_null_first_key) {
  key_exprs_.reserve(keys.size());
  for (const FusedSortKey& key : keys) {
    key_exprs_.push_back(fold_constant_expression(exec, key.expression));
  }
  item_key_ = keys_standing_for_items(keys, items.size());
  item_exprs_.reserve(items.size());
  for (const ReturnItem& item : items) {
    item_exprs_.push_back(fold_constant_expression(exec, item.expression));
  }
  // The plain projection evaluates every item on every row, so an item that may fail is
  // evaluated on every row here too (its value dropped): a row that is not kept must still fail
  // the step.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!item_key_[i] && expression_may_fail(item_exprs_[i])) checked_items_.push_back(i);
  }
  // When no later key can fail, a row whose first keys already place it after the k-th kept
  // one is dropped without computing the others (the heap would drop it too).
  for (std::size_t k = 1; k < keys.size(); ++k) {
    if (expression_may_fail(key_exprs_[k])) may_skip_rest_ = false;
  }
}

Value TopKRowReader::key_value(std::size_t k, const ResultRow& row) const {
  return reader_.evaluate_expression(key_exprs_[k], row);
}

void TopKRowReader::check_items(const ResultRow& row) const {
  for (std::size_t i : checked_items_) (void)reader_.evaluate_expression(item_exprs_[i], row);
}

ResultRow TopKRowReader::project(std::vector<Value>& keys, ResultRow& source,
                                 const std::vector<std::string>& columns) const {
  ResultRow projected;
  projected.projected.reserve(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) {
    Value v = item_key_[i] ? std::move(keys[*item_key_[i]])
                           : reader_.evaluate_expression(item_exprs_[i], source);
    set_named_value(projected.projected, columns[i], std::move(v));
  }
  projected.nodes = std::move(source.nodes);
  projected.edges = std::move(source.edges);
  projected.paths = std::move(source.paths);
  return projected;
}

TopKProjection::TopKProjection(CypherExecutor& exec, const std::vector<ReturnItem>& items,
                               const std::vector<FusedSortKey>& keys, std::uint64_t limit,
                               bool drop_null_first_key)
    : rows_(exec, items, keys, drop_null_first_key), heap_(limit, sort_flags(keys)) {
  scratch_.reserve(keys.size());
}

template <class Store>
void TopKProjection::offer_with(const ResultRow& row, Store&& store) {
  const std::uint64_t seq = seq_++;
  if (heap_.limit() == 0) return;
  const TopKRowReader::Keys made = rows_.read_keys(
      row, scratch_, [&](std::span<const Value> prefix) { return heap_.drops_by_prefix(prefix); });
  if (made == TopKRowReader::Keys::Dropped) return;
  rows_.check_items(row);
  // The heap copies the keys and the row only when the row beats its current last entry.
  if (made == TopKRowReader::Keys::Made) heap_.push_made(std::span<const Value>(scratch_), seq, store);
}

void TopKProjection::offer(const ResultRow& row) {
  offer_with(row, [&](ResultRow& slot) { slot = row; });
}

void TopKProjection::offer(ResultRow&& row) {
  offer_with(row, [&](ResultRow& slot) { slot = std::move(row); });
}

RowSet TopKProjection::finish(std::uint64_t skip) && {
  RowSet out;
  out.columns = projection_column_names(rows_.items());
  auto sorted = std::move(heap_).into_sorted_after(skip);
  out.rows.reserve(sorted.size());
  for (auto& entry : sorted) out.rows.push_back(rows_.project(entry.keys, entry.payload, out.columns));
  return out;
}

RowSet execute_order_by_top_k(CypherExecutor& exec, const std::vector<ReturnItem>& items,
                              const std::vector<FusedSortKey>& keys, std::uint64_t limit,
                              RowSet rows, bool drop_null_first_key) {
  if (limit == 0 || rows.rows.empty()) {
    RowSet out;
    out.columns = projection_column_names(items);
    return out;
  }
  TopKProjection top(exec, items, keys, limit, drop_null_first_key);
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  // Every row is offered once, so a kept row can be moved out of the input.
  for (ResultRow& row : rows.rows) top.offer(std::move(row));
  return std::move(top).finish();
}

RowSet execute_vector_score_top_k(CypherExecutor& exec, const Clause::FusedVectorScoreTopK& clause,
                                  RowSet rows) {
  const std::vector<ReturnItem>& items = clause.return_clause.items;
  if (clause.limit == 0 || rows.rows.empty()) {
    RowSet out;
    out.columns = projection_column_names(items);
    return out;
  }
  // Exact scoring: the score is the one sort key, standing for the item that holds the call.
  std::optional<std::uint64_t> item;
  if (clause.score_item_index < items.size()) item = clause.score_item_index;
  const std::vector<FusedSortKey> keys{
      FusedSortKey{item, clause.score_call, !clause.descending, !clause.descending}};
  return execute_order_by_top_k(exec, items, keys, clause.limit, std::move(rows),
                                clause.non_null_only);
}

}  // namespace tovlex::cypher::pipeline
