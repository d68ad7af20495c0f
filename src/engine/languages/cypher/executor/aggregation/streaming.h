// Grouping aggregation over a stream of rows, for projections whose aggregates are all simple
// folds: count, sum, avg (mean, average), min and max, with or without DISTINCT, grouped by
// plain variables or property reads.
//
// Each incoming row is folded into the accumulators of its group and dropped, so memory grows
// with the number of groups, not rows. Grouping follows the materialised aggregation
// (group_keys.h): groups in order of their first row, v.p over a bound node keyed by the node
// first and merged by property value afterwards, the same `group_limit_hint` rule and the same
// DISTINCT over output rows. The accumulators compute exactly what the aggregate functions
// compute over a materialised group; only numbers (Int64, Float64, UniqueId) are summed or
// averaged, whichever path the planner picks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/sort_keys.h"

namespace tovlex::cypher {

// SumOfCopies and MeanOfCopies: sum and avg over rows that each stand for copies of one row.
enum class StreamAggregateKind : std::uint8_t { CountRows, CountValues, Sum, Mean, Min, Max, SumOfCopies, MeanOfCopies };

// One aggregate item of a streamed projection.
struct StreamAggregateSpec {
  StreamAggregateKind kind = StreamAggregateKind::CountRows;
  // The call's first argument; absent for count(*).
  std::optional<Expression> argument;
  // SumOfCopies and MeanOfCopies: the copies each row stands for.
  std::optional<Expression> copies;
  // The argument's name when it is a bare variable (count(DISTINCT n) then counts nodes by
  // index without building them).
  std::optional<std::string> argument_variable;
  bool distinct = false;
  // The item when the call sits inside arithmetic over constants (`count(*) * 3`): the item's
  // value is this expression with the call replaced by the aggregate's value.
  std::optional<Expression> outer;
};

// `outer` with its aggregate call replaced by the literal `value`.
Expression substitute_aggregate(const Expression& outer, const Value& value);

// The running state of one aggregate item in one group.
class StreamAccumulator {
 public:
  StreamAccumulator();
  ~StreamAccumulator();
  StreamAccumulator(StreamAccumulator&&) noexcept;
  StreamAccumulator& operator=(StreamAccumulator&&) noexcept;

  // count(*): one more row.
  void add_row() noexcept { ++count_; }
  void add_rows(std::uint64_t n) noexcept { count_ += n; }
  // Folds one value in (Null is ignored by every kind).
  // A min() or max() charges what the value it keeps holds to `budget` (when given).
  void add(const Value& v, StreamAggregateKind kind, WorkBudget* budget = nullptr);
  // Sums and means: `v` folded in as `copies` rows of it would be.
  void add_copies(const Value& v, std::uint64_t copies);
  // DISTINCT inputs: a node counted by index, or a value kept once in first-arrival order (what
  // it holds that no other copy shares charged to `budget` when given).
  void add_distinct_node(std::uint32_t node);
  void add_distinct_value(const Value& v, WorkBudget* budget = nullptr);
  // Folds the accumulator of the same item in another group into this one.
  void merge(StreamAccumulator&& other);

  // The aggregate's value; Sum fails with the overflow text when its exact sum left 64 bits.
  Value finish(StreamAggregateKind kind) const;
  // finish() with DISTINCT applied: the distinct values folded in their order.
  Value finish_with_distinct(bool distinct, StreamAggregateKind kind) const;

 private:
  struct DistinctState;
  // Sum, avg, min and max: made by the first value they fold. A grouping keeps one accumulator
  // per item and group, millions of them, and most are counts that need none of this.
  struct Folds;
  Folds& folds();

  std::uint64_t count_ = 0;  // count(*) and count(x)
  std::unique_ptr<Folds> folds_;
  std::unique_ptr<DistinctState> distinct_;
};

// An ORDER BY ... LIMIT over the aggregated rows whose every key is the value of one item: only
// the first `limit` groups in that order (ties by group order, as the stable sort of every row
// keeps them) become rows. Every aggregate is still computed for every group, so a group that is
// not kept fails the step as its row would.
struct StreamTopK {
  // The item whose value each sort key is, in key order.
  std::vector<std::size_t> items;
  std::vector<SortFlag> flags;
  std::uint64_t limit = 0;
};

// Aggregates `input` (drained to its end) by `projection`'s items: the grouping items at
// `key_positions` and the aggregate items at `aggregate_positions` (both in item order), whose
// specs are `specs` in the same order. Returns the output column names (alias, else the
// expression text) with a stream over the output rows, all computed before the first is
// handed on. Failures of the stream, of evaluation, of the limits and the sum overflow are
// thrown as EngineError; no partial output exists then. With `keys_by_value`, v.p keys are
// evaluated on every row rather than keyed by the node first (for a DISTINCT of few values
// over many nodes). With `top_k` (not for a DISTINCT projection) only its kept rows come out,
// in its order.
RowStream execute_streaming_aggregation(AggregationContext& ctx, RowStream input,
                                        const ReturnClause& projection,
                                        const std::vector<std::size_t>& key_positions,
                                        const std::vector<std::size_t>& aggregate_positions,
                                        const std::vector<StreamAggregateSpec>& specs,
                                        const std::vector<std::string>* carry = nullptr,
                                        bool keys_by_value = false,
                                        const StreamTopK* top_k = nullptr);

}  // namespace tovlex::cypher
