// RETURN ... ORDER BY ... LIMIT k as one step: a bounded heap over the incoming rows, then the
// projection of the k survivors only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/sort_keys.h"

namespace tovlex::cypher {
class CypherExecutor;
}

namespace tovlex::cypher::pipeline {

// For each of `item_count` RETURN items, the first sort key that stands for it, if any.
std::vector<std::optional<std::size_t>> keys_standing_for_items(
    const std::vector<FusedSortKey>& keys, std::size_t item_count);

// What a top-k over RETURN ... ORDER BY reads of each row, as execute_order_by_top_k describes:
// the sort keys, the items that may fail (evaluated on every row), and the projection of a kept
// row. Constants are folded once.
class TopKRowReader {
 public:
  TopKRowReader(CypherExecutor& exec, const std::vector<ReturnItem>& items,
                const std::vector<FusedSortKey>& keys, bool drop_null_first_key = false);

  enum class Keys {
    Made,    // every key is in `out`
    Beaten,  // the keys made so far already place the row after the kept ones
    Dropped  // the first key is null under drop_null_first_key: the row is as no row at all
  };
  // The row's keys into `out`; `beaten(prefix)` says whether the first keys made already place
  // the row after the kept ones (asked only where no later key can fail).
  template <class Beaten>
  Keys read_keys(const ResultRow& row, std::vector<Value>& out, Beaten&& beaten) const;
  // Evaluates the items that may fail on `row`, their values dropped.
  void check_items(const ResultRow& row) const;
  // The projected row of a kept entry: a key that stands for an item gives its value.
  ResultRow project(std::vector<Value>& keys, ResultRow& source,
                    const std::vector<std::string>& columns) const;
  const std::vector<ReturnItem>& items() const noexcept { return items_; }

 private:
  // Key k of the row: one that stands for an item (or the first under drop_null_first_key)
  // fails as the item's projection would; any other sorts as null when it cannot be evaluated.
  Value key_value(std::size_t k, const ResultRow& row) const;

  const CypherExecutor& reader_;
  const std::vector<ReturnItem>& items_;
  const std::vector<FusedSortKey>& keys_;
  bool drop_null_first_key_;
  std::vector<Expression> key_exprs_;
  std::vector<Expression> item_exprs_;
  std::vector<std::optional<std::size_t>> item_key_;
  std::vector<std::size_t> checked_items_;
  bool may_skip_rest_ = true;
};

// The bounded top-k of execute_order_by_top_k fed one row at a time, in arrival order (the
// rows of a MATCH as the join produces them): a row is copied only when it enters the heap, so
// at most `limit` rows are held whatever the input's size.
class TopKProjection {
 public:
  TopKProjection(CypherExecutor& exec, const std::vector<ReturnItem>& items,
                 const std::vector<FusedSortKey>& keys, std::uint64_t limit,
                 bool drop_null_first_key = false);

  // Offers the next row (copied when kept) / the next row, moved when kept.
  void offer(const ResultRow& row);
  void offer(ResultRow&& row);
  // How many rows were offered.
  std::uint64_t offered() const noexcept { return seq_; }
  // Whether a row whose first keys are `prefix` would be dropped whatever its other keys.
  bool drops_by_prefix(std::span<const Value> prefix) const noexcept {
    return heap_.drops_by_prefix(prefix);
  }

  // The kept rows from the `skip`-th on, projected, in order (the skipped ones are never
  // projected).
  RowSet finish(std::uint64_t skip = 0) &&;

 private:
  template <class Store>
  void offer_with(const ResultRow& row, Store&& store);

  TopKRowReader rows_;
  TopKHeap<ResultRow> heap_;
  std::vector<Value> scratch_;
  std::uint64_t seq_ = 0;
};

template <class Beaten>
TopKRowReader::Keys TopKRowReader::read_keys(const ResultRow& row, std::vector<Value>& out,
                                             Beaten&& beaten) const {
  out.clear();
  for (std::size_t k = 0; k < key_exprs_.size(); ++k) {
    out.push_back(key_value(k, row));
    if (k == 0 && drop_null_first_key_ && out.back().is_null()) return Keys::Dropped;
    if (may_skip_rest_ && beaten(std::span<const Value>(out))) return Keys::Beaten;
  }
  return Keys::Made;
}

// The first `limit` incoming rows in the order of `keys` (earlier rows first among equal keys),
// projected through `items`: at most `limit` rows with the items' column names and no deferred
// projection. Each output row keeps its source row's node, relationship and path bindings and
// holds the items' values as its only projected values.
//
// The keys are evaluated against the incoming rows. A key that cannot be evaluated fails the
// step, as in ORDER BY. Items are projected for the survivors only; a key that stands for an item gives that
// item's value without a second evaluation. An item that may fail is also evaluated on every
// other row (its value dropped), so that the step fails wherever the plain projection would.
//
// With `drop_null_first_key`, rows whose first key is Null are left out, and a failure of that
// key fails the step (the key stands for a `key IS NOT NULL` test that ran before the RETURN).
//
// The deadline and cancel flag are checked once, before the rows are scanned.
RowSet execute_order_by_top_k(CypherExecutor& exec, const std::vector<ReturnItem>& items,
                              const std::vector<FusedSortKey>& keys, std::uint64_t limit,
                              RowSet rows, bool drop_null_first_key = false);

// ORDER BY vector_score(...) [DESC] LIMIT k over the incoming rows, each row scored exactly. With
// `non_null_only`, rows without a score are left out.
RowSet execute_vector_score_top_k(CypherExecutor& exec, const Clause::FusedVectorScoreTopK& clause,
                                  RowSet rows);

}  // namespace tovlex::cypher::pipeline
