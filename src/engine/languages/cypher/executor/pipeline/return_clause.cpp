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
#include "engine/util/error.h"

namespace tovlex::cypher::pipeline {

RowSet execute_order_by_top_k(CypherExecutor& exec, const std::vector<ReturnItem>& items,
                              const std::vector<FusedSortKey>& keys, std::uint64_t limit,
                              RowSet rows) {
  RowSet out;
  out.columns = projection_column_names(items);
  if (limit == 0 || rows.rows.empty()) return out;

  std::vector<Expression> key_exprs;
  key_exprs.reserve(keys.size());
  for (const FusedSortKey& key : keys) key_exprs.push_back(fold_constant_expression(exec, key.expression));

  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());

  TopKHeap<std::size_t> heap(limit, sort_flags(keys));
  const CypherExecutor& reader = exec;
  std::vector<Value> scratch;
  scratch.reserve(keys.size());
  for (std::size_t pos = 0; pos < rows.rows.size(); ++pos) {
    const ResultRow& row = rows.rows[pos];
    scratch.clear();
    for (std::size_t k = 0; k < key_exprs.size(); ++k) {
      if (keys[k].return_item) {
        // The projection of this item would fail on this row: so does the whole step.
        scratch.push_back(reader.evaluate_expression(key_exprs[k], row));
        continue;
      }
      try {
        scratch.push_back(reader.evaluate_expression(key_exprs[k], row));
      } catch (const EngineError& e) {
        if (is_limit_error(e)) throw;
        scratch.push_back(Value::null());
      }
    }
    // The heap copies the keys only when the row beats its current last entry.
    heap.push(std::span<const Value>(scratch), pos, pos);
  }
  auto sorted = std::move(heap).into_sorted();

  // Which key, if any, already holds each item's value (the first key naming an item wins).
  std::vector<std::optional<std::size_t>> item_key(items.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (!keys[k].return_item) continue;
    const std::uint64_t item = *keys[k].return_item;
    TOVLEX_CHECK(item < items.size(), "top-k sort key names a RETURN item that does not exist");
    if (!item_key[item]) item_key[item] = k;
  }

  std::vector<Expression> item_exprs;
  item_exprs.reserve(items.size());
  for (const ReturnItem& item : items) item_exprs.push_back(fold_constant_expression(exec, item.expression));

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

}  // namespace tovlex::cypher::pipeline
