/*
 * Collects the first `limit` rows of an ordering in which one incoming row can stand for many
 * alike rows, and expands them only at the end. Each row's weight is evaluated and the row
 * offered; its sort keys are compared with the last kept entry, and it is either dropped or pushed
 * on a heap, from which entries that can no longer place are evicted. Finishing sorts the heap,
 * projects the survivors and repeats them up to the limit. Arrival numbers break ties, so rows
 * must be offered in their incoming order, and finishing comes last because it empties the heap.
 */
#include "engine/languages/cypher/executor/fused/weighted_top_k.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/retrieval_notes.h"
#include "engine/languages/cypher/executor/pipeline/projection.h"
#include "engine/languages/cypher/executor/pipeline/return_clause.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/sort_keys.h"
#include "engine/util/error.h"

namespace tovlex::cypher::pipeline {

struct WeightedTopKProjection::State {
  struct Entry {
    std::vector<Value> keys;
    std::uint64_t seq = 0;
    std::uint64_t weight = 0;
    ResultRow row;
  };

  State(CypherExecutor& exec, const std::vector<ReturnItem>& items, const std::vector<FusedSortKey>& keys,
        std::uint64_t limit)
      : rows(exec, items, keys), flags(sort_flags(keys)), limit(limit) {}

  // Whether entry a sorts before entry b: by the keys, then by arrival.
  bool less(std::span<const Value> ka, std::uint64_t seqa, std::span<const Value> kb, std::uint64_t seqb) const {
    const auto c = compare_order_keys(ka, kb, flags);
    if (c != 0) return c < 0;
    return seqa < seqb;
  }
  bool less(const Entry& a, const Entry& b) const { return less(a.keys, a.seq, b.keys, b.seq); }

  // The kept entries form a heap with the entry that sorts last at the front; `total` is the sum
  // of their weights. An entry stays while the entries before it weigh less than the limit.
  bool full() const { return total >= limit && !heap.empty(); }

  void offer(const ResultRow& row, std::uint64_t weight) {
    // Returning before a number is drawn keeps such rows out of offered(), which therefore stays 0
    // for a limit of 0.
    if (weight == 0 || limit == 0) return;
    const std::uint64_t seq = seq_next++;
    // The callback answers true once the keys read so far already sort after the last kept entry.
    // An equal prefix answers false, since a later key may still decide.
    const TopKRowReader::Keys made = rows.read_keys(row, scratch, [&](std::span<const Value> prefix) {
      if (!full()) return false;
      const std::size_t n = prefix.size();
      return compare_order_keys(prefix, std::span<const Value>(heap.front().keys).first(n),
                                std::span<const SortFlag>(flags).first(n)) > 0;
    });
    // Runs ahead of both rejections below, so a row that will not be kept still has its items
    // checked.
    rows.check_items(row);
    if (made != TopKRowReader::Keys::Made) return;
    // A tie with the front loses here, because the new arrival number is the higher one.
    if (full() && !less(scratch, seq, heap.front().keys, heap.front().seq)) return;
    // One row can give at most `limit` copies, so a greater weight would change nothing but the
    // sum.
    const std::uint64_t w = std::min(weight, limit);
    heap.push_back(Entry{scratch, seq, w, row});
    std::push_heap(heap.begin(), heap.end(), [this](const Entry& a, const Entry& b) { return less(a, b); });
    total += w;
    // The last entry goes once the entries before it fill the limit on their own.
    while (heap.size() > 1 && total - heap.front().weight >= limit) {
      // With limit 5, take A of weight 3 and B of weight 4 (total 7), then C of weight 2 sorting
      // between them: total is 9, and 9 - 4 = 5 fills the limit, so B goes. Had C weighed 1, 8 - 4
      // = 4 would fall short and B would stay to give one copy.
      total -= heap.front().weight;
      std::pop_heap(heap.begin(), heap.end(), [this](const Entry& a, const Entry& b) { return less(a, b); });
      heap.pop_back();
    }
  }

  RowSet finish() {
    RowSet out;
    out.columns = projection_column_names(rows.items());
    std::sort(heap.begin(), heap.end(), [this](const Entry& a, const Entry& b) { return less(a, b); });
    std::uint64_t room = limit;
    for (Entry& entry : heap) {
      if (room == 0) break;
      // Only the last entry can be cut short: the eviction rule leaves the entries before it
      // weighing less than the limit together.
      const std::uint64_t copies = std::min(entry.weight, room);
      room -= copies;
      ResultRow projected = rows.project(entry.keys, entry.row, out.columns);
      // Pushes one copy fewer than needed, as the projected row itself is moved in as the last.
      for (std::uint64_t c = 1; c < copies; ++c) out.rows.push_back(projected);
      out.rows.push_back(std::move(projected));
    }
    heap.clear();
    return out;
  }

  TopKRowReader rows;
  std::vector<SortFlag> flags;
  std::uint64_t limit;
  std::vector<Entry> heap;
  std::uint64_t total = 0;
  std::vector<Value> scratch;
  std::uint64_t seq_next = 0;
};

WeightedTopKProjection::WeightedTopKProjection(CypherExecutor& exec, const std::vector<ReturnItem>& items,
                                               const std::vector<FusedSortKey>& keys, std::uint64_t limit)
    : state_(std::make_unique<State>(exec, items, keys, limit)) {}

// Defined here because destroying the unique_ptr needs State as a complete type.
WeightedTopKProjection::~WeightedTopKProjection() = default;

void WeightedTopKProjection::offer(const ResultRow& row, std::uint64_t weight) { state_->offer(row, weight); }

std::uint64_t WeightedTopKProjection::offered() const noexcept { return state_->seq_next; }

RowSet WeightedTopKProjection::finish() && { return state_->finish(); }

std::uint64_t row_weight_of(const CypherExecutor& exec, const Expression& weight, const ResultRow& row) {
  const Value v = exec.evaluate_expression(weight, row);
  TOVLEX_CHECK(v.is_int64(), "a row weight is a whole number");
  return v.as_int64() > 0 ? static_cast<std::uint64_t>(v.as_int64()) : 0;
}

RowSet execute_weighted_order_by_top_k(CypherExecutor& exec, const Clause::FusedOrderByTopK& top, RowSet rows) {
  TOVLEX_CHECK(top.row_weight.has_value(), "a weighted top-k has a row weight");
  WeightedTopKProjection heap(exec, top.return_clause.items, top.sort_keys, top.limit);
  check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
  for (const ResultRow& row : rows.rows) heap.offer(row, row_weight_of(exec, *top.row_weight, row));
  // Nothing is recorded when no row counted, for instance when all weights were 0.
  if (heap.offered() > 0) record_exact_orderings(exec, top.sort_keys);
  return std::move(heap).finish();
}

}  // namespace tovlex::cypher::pipeline
