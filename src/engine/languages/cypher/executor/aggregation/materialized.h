// Grouping aggregation over a materialised row set: a RETURN or WITH whose items contain
// aggregates.
//
// The items without an aggregate are the grouping keys. Rows are grouped by exact key equality
// (group_keys.h) in the order their first row arrived; every aggregating item is computed once
// per group, over the group's rows in input order, and each group gives one output row holding
// the key values and the aggregate values as projected values, plus the node, relationship and
// path bindings of the key variables taken from the group's first row (so that WITH n,
// count(*) AS c keeps n usable as a node). Without keys the result is exactly one row, also
// over no input. With keys and no input there are no rows.
//
// A key v.p over rows binding v as a node groups by node first and reads each node's property
// once; groups of different nodes with equal property values are then merged, their rows put
// back into input order. A `group_limit_hint` h keeps only the first h groups (and, when no key
// reads a node property, stops opening groups after h during grouping). DISTINCT applies to
// the output rows, after grouping and the group limit. Large inputs with several groups compute
// the group rows on the query thread pool; the rows are the same, in the same order.
//
// When every aggregate is a plain count, sum, avg, min or max call without DISTINCT, a group's
// rows are read once for all of them. The property reads of nodes that the keys and a large
// group's aggregates make are looked up once per node (node_read_memo.h).
#pragma once

#include "engine/languages/cypher/executor/expression/subquery_memo.h"
#include <cstddef>
#include <span>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"
#include "engine/languages/cypher/executor/aggregation/group_keys.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

// Below these many incoming rows the group rows are computed on the calling thread.
inline constexpr std::size_t kParallelGroupRows = 5000;
// The same when every key reads a node property (grouping is cheaper per row then).
inline constexpr std::size_t kParallelNodeKeyGroupRows = 20000;

// The aggregation of `clause` over `input` (consumed). `carry` (may be null) names the variables
// an ORDER BY right after the clause reads; see GroupKeyPlan::carried_values. Failures are
// thrown as EngineError.
RowSet materialized_aggregation(AggregationContext& ctx, const ReturnClause& clause,
                                RowSet input, const std::vector<std::string>* carry = nullptr);

// One aggregating projection, prepared once and applied to each group.
class GroupAggregation {
 public:
  GroupAggregation(AggregationContext& ctx, const std::vector<ReturnItem>& items,
                   const GroupKeyPlan& keys);
  ~GroupAggregation();

  const std::vector<std::string>& columns() const noexcept { return columns_; }

  // The output row of the group with the resolved key `key` whose rows are `rows` (at least
  // one, in group order): key values, aggregate values, then the key variables' bindings of
  // the first row. The aggregates read through `reads` where given (node-read memos kept
  // across groups; see remembered_reads()).
  ResultRow aggregate_group_values(const ResolvedKey& key, std::span<const ResultRow* const> rows,
                                   AggregateEnvironment* reads = nullptr) const;

  // Whether some aggregate reads what node-read memos answer: an environment that keeps them
  // across the groups of one thread then pays (node_read_memo.h).
  bool reads_node_properties() const noexcept { return reads_node_properties_; }
  // The expressions of the aggregate items, which such an environment may remember.
  const std::vector<const Expression*>& sites() const noexcept { return sites_; }

 private:
  struct SinglePassItem;
  ResultRow single_pass(AggregateEnvironment& env, ResultRow out,
                        std::span<const ResultRow* const> rows) const;

  AggregationContext* ctx_;
  const std::vector<ReturnItem>* items_;
  const GroupKeyPlan* keys_;
  std::vector<std::string> columns_;
  std::vector<std::size_t> aggregate_positions_;
  // Where each aggregate item's value goes, in the order of aggregate_positions_.
  std::vector<AggregateSlot> aggregate_slots_;
  // Present when every aggregate item can be computed in one pass over the rows.
  std::vector<SinglePassItem> single_pass_;
  bool use_single_pass_ = false;
  // Whether some aggregate reads a node's property, which a group's node-read memos answer.
  bool reads_node_properties_ = false;
  std::vector<const Expression*> sites_;
  // The COUNT subqueries the aggregates read, where some are copies of one: each group keeps
  // their answers per row (SameRowAnswers). Empty otherwise.
  SameRowSites shared_counts_;
};

}  // namespace tovlex::cypher
