// What grouping and aggregation need from the query they run in.
//
// The grouping code (materialised and streaming) talks to the executor only through this
// interface: evaluation of an expression on a row, the deadline and cancel check, the shared
// collection budget, constant folding and the permission to open a parallel region. Keeping it
// this narrow lets the grouping rules be exercised over hand-built rows with a small evaluator,
// and keeps the executor's own header out of the aggregation internals.
//
// evaluate(), check_limits() and work_budget() may be called from several pool workers at once
// (the parallel group computation); implementations must allow that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"

namespace tovlex::cypher {

class CypherExecutor;

class AggregationContext : public AggregateEnvironment {
 public:
  // A copy of `expr` with its row-independent parts evaluated once.
  virtual Expression fold(const Expression& expr) = 0;
  // Whether a parallel region may run over `rows` incoming rows, given the size from which
  // parallel work pays off.
  virtual bool parallel_permitted(std::size_t rows, std::size_t threshold) = 0;
  // What `v.name` reads for a row binding v to the node at `node`; nothing when the context
  // reads no graph of its own (the caller then evaluates the expression).
  virtual std::optional<Value> node_property(std::uint32_t node, std::string_view name) {
    (void)node;
    (void)name;
    return std::nullopt;
  }
};

// The context of a query run by a CypherExecutor.
class ExecutorAggregationContext final : public AggregationContext {
 public:
  explicit ExecutorAggregationContext(CypherExecutor& exec) : exec_(&exec) {}

  Value evaluate(const Expression& expr, const ResultRow& row) override;
  void check_limits() override;
  WorkBudget& work_budget() override;
  Expression fold(const Expression& expr) override;
  bool parallel_permitted(std::size_t rows, std::size_t threshold) override;
  std::optional<Value> node_property(std::uint32_t node, std::string_view name) override;

 private:
  CypherExecutor* exec_;
};

// The executor's parallel flag is set, the graph is not disk-backed (recording wrappers looked
// through; its reads are not safe to share between workers), no node type has a spatial
// configuration, and `rows` reaches `threshold`.
bool executor_parallel_permitted(const CypherExecutor& exec, std::size_t rows,
                                 std::size_t threshold);

}  // namespace tovlex::cypher
