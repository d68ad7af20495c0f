// RETURN ... ORDER BY ... LIMIT k over rows that each stand for a number of alike rows (a group
// and its count): the top-k keeps the first rows whose weights reach k, and gives each kept
// row as many times as it stands for, up to k rows in all.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {
class CypherExecutor;
}

namespace tovlex::cypher::pipeline {

// The top-k of TopKProjection for rows offered with a weight: a row of weight w gives what w
// copies of it, offered one after the other, would give there (the copies tie on every key, so
// they sit together in the order, after the earlier rows of equal keys). A row of weight 0 is
// as no row at all: nothing of it is evaluated. At most the rows that can still place among
// the first `limit` are held.
class WeightedTopKProjection {
 public:
  WeightedTopKProjection(CypherExecutor& exec, const std::vector<ReturnItem>& items,
                         const std::vector<FusedSortKey>& keys, std::uint64_t limit);
  ~WeightedTopKProjection();
  WeightedTopKProjection(const WeightedTopKProjection&) = delete;
  WeightedTopKProjection& operator=(const WeightedTopKProjection&) = delete;

  void offer(const ResultRow& row, std::uint64_t weight);
  // How many rows of weight at least 1 were offered.
  std::uint64_t offered() const noexcept;
  // The kept rows, projected, each repeated by its weight, in order.
  RowSet finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The weight of `row` under the clause's row_weight: a whole number, negative ones counting as
// 0 (as an UNWIND of range(1, w) gives no row for them).
std::uint64_t row_weight_of(const CypherExecutor& exec, const Expression& weight, const ResultRow& row);

// The FusedOrderByTopK whose rows carry a row_weight, over the incoming rows.
RowSet execute_weighted_order_by_top_k(CypherExecutor& exec, const Clause::FusedOrderByTopK& top,
                                       RowSet rows);

}  // namespace tovlex::cypher::pipeline
