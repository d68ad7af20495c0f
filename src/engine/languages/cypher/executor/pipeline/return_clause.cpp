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

RowSet execute_order_by_top_k(CypherExecutor& exec, const std::vector<ReturnItem>& items,
                              const std::vector<FusedSortKey>& keys, std::uint64_t limit,
                              RowSet rows, bool drop_null_first_key) {
  RowSet out;
  out.columns = projection_column_names(items);
  if (limit == 0 || rows.rows.empty()) return out;

  std::vector<Expression> key_exprs;
  key_exprs.reserve(keys.size());
  for (const FusedSortKey& key : keys) key_exprs.push_back(fold_constant_expression(exec, key.expression));

  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());

  const std::vector<std::optional<std::size_t>> item_key =
      pipeline::keys_standing_for_items(keys, items.size());

  std::vector<Expression> item_exprs;
  item_exprs.reserve(items.size());
  for (const ReturnItem& item : items) item_exprs.push_back(fold_constant_expression(exec, item.expression));
  // The plain projection evaluates every item on every row, so an item that may fail is
  // evaluated on every row here too (its value dropped): a row that is not kept must still fail
  // the step.
  std::vector<std::size_t> checked_items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!item_key[i] && expression_may_fail(item_exprs[i])) checked_items.push_back(i);
  }

  // When no later key can fail, a row whose first key already places it after the k-th kept
  // one is dropped without computing the others (the heap would drop it too).
  bool may_skip_rest = true;
  for (std::size_t k = 1; k < keys.size(); ++k) {
    if (keys[k].return_item && expression_may_fail(key_exprs[k])) may_skip_rest = false;
  }

  TopKHeap<std::size_t> heap(limit, sort_flags(keys));
  const CypherExecutor& reader = exec;
  std::vector<Value> scratch;
  scratch.reserve(keys.size());
  for (std::size_t pos = 0; pos < rows.rows.size(); ++pos) {
    const ResultRow& row = rows.rows[pos];
    scratch.clear();
    bool dropped = false;
    bool beaten = false;
    for (std::size_t k = 0; k < key_exprs.size(); ++k) {
      if (keys[k].return_item || (drop_null_first_key && k == 0)) {
        // The projection of this item (or the test that drops rows without this key) would
        // fail on this row: so does the whole step.
        scratch.push_back(reader.evaluate_expression(key_exprs[k], row));
        if (k == 0 && drop_null_first_key && scratch.back().is_null()) {
          dropped = true;
          break;
        }
      } else {
        try {
          scratch.push_back(reader.evaluate_expression(key_exprs[k], row));
        } catch (const EngineError& e) {
          if (is_limit_error(e)) throw;
          scratch.push_back(Value::null());
        }
      }
      if (k == 0 && may_skip_rest && heap.drops_by_first_key(scratch.front())) {
        beaten = true;
        break;
      }
    }
    if (dropped) continue;
    for (std::size_t i : checked_items) (void)reader.evaluate_expression(item_exprs[i], row);
    // The heap copies the keys only when the row beats its current last entry.
    if (!beaten) heap.push(std::span<const Value>(scratch), pos, pos);
  }
  auto sorted = std::move(heap).into_sorted();

  out.rows.reserve(sorted.size());
  for (auto& entry : sorted) {
    ResultRow& source = rows.rows[entry.payload];
    ResultRow projected;
    projected.projected.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      Value v = item_key[i] ? std::move(entry.keys[*item_key[i]])
                            : reader.evaluate_expression(item_exprs[i], source);
      set_named_value(projected.projected, out.columns[i], std::move(v));
    }
    // Every row position is kept at most once, so its bindings can be moved.
    projected.nodes = std::move(source.nodes);
    projected.edges = std::move(source.edges);
    projected.paths = std::move(source.paths);
    out.rows.push_back(std::move(projected));
  }
  return out;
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
