/*
 * Answers what grouping and aggregation ask of a running query by passing each request on to the
 * CypherExecutor behind the pointer, which the context does not own and which must outlive it. The
 * decision to go parallel sits in a free function that needs only an executor, so it can be asked
 * without a context.
 */
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/property_access.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {

Value ExecutorAggregationContext::evaluate(const Expression& expr, const ResultRow& row) {
  return exec_->evaluate_expression(expr, row);
}

void ExecutorAggregationContext::check_limits() {
  check_deadline_and_cancel(exec_->deadline, exec_->cancel_flag());
}

WorkBudget& ExecutorAggregationContext::work_budget() { return *exec_->budget; }

Expression ExecutorAggregationContext::fold(const Expression& expr) {
  return fold_constant_expression(*exec_, expr);
}

std::optional<Value> ExecutorAggregationContext::node_property(std::uint32_t node,
                                                               std::string_view name) {
  return bound_node_property(exec_->graph(), node, name);
}

bool ExecutorAggregationContext::parallel_permitted(std::size_t rows, std::size_t threshold) {
  return executor_parallel_permitted(*exec_, rows, threshold);
}

bool executor_parallel_permitted(const CypherExecutor& exec, std::size_t rows,
                                 std::size_t threshold) {
  // Reaching the threshold is enough: with a threshold of 1000, 999 rows stay serial and 1000 go
  // on to the graph checks.
  if (!exec.parallel || rows < threshold) return false;
  const DirGraph& graph = exec.graph();
  if (graph.backend.as_disk() != nullptr) return false;
  return graph.spatial_configs.empty();
}

}  // namespace tovlex::cypher
