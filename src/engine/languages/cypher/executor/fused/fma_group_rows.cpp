/*
 * Turns a group's node and its aggregate results into a result row. The constructor works out
 * once, from the plan, the aggregate slots, the key columns and the names that bind the node. A
 * caller gets a node's keys from key_values and hands them back, in the same order, to one of the
 * two row methods.
 */
#include "engine/languages/cypher/executor/fused/fma_group_rows.h"

#include <utility>

#include "engine/languages/cypher/executor/cypher_executor.h"

namespace tovlex::cypher {

FmaRowBuilder::FmaRowBuilder(CypherExecutor& exec, const std::vector<ReturnItem>& items,
                             const FmaPlan& plan, bool bind_group_var, bool key_node_bound)
    : exec_(&exec), items_(&items), plan_(&plan), ctx_(exec) {
  for (std::size_t p : plan.aggregates) slots_.push_back(aggregate_slot(ctx_, items[p]));
  for (std::size_t k : plan.keys) {
    key_columns_.push_back(item_column_name(items[k]));
    const auto* v = items[k].expression.as<Expression::Variable>();
    if (v != nullptr) node_names_.push_back(key_columns_.back());
    // Such a key stays a node index and is never evaluated; its column gets the node through
    // node_names_ instead.
    node_only_.push_back(key_node_bound && v != nullptr && v->name == plan.group_var && !bind_group_var &&
                         !exec.identities);
  }
  if (bind_group_var) node_names_.push_back(plan.group_var);
}

std::vector<Value> FmaRowBuilder::key_values(std::uint32_t node) const {
  // The scratch row is shared by all calls, so concurrent calls on one builder would overwrite
  // each other's binding.
  scratch_.bind_node(plan_->group_var, node);
  std::vector<Value> out;
  out.reserve(plan_->keys.size());
  for (std::size_t i = 0; i < plan_->keys.size(); ++i) {
    // Two nodes' values are equal when they are the same node: the index keys the group alike.
    out.push_back(node_only_[i] ? Value::int64(node)
                                : exec_->evaluate_expression((*items_)[plan_->keys[i]].expression, scratch_));
  }
  return out;
}

void FmaRowBuilder::bind_keys(ResultRow& out, std::vector<Value>& keys) const {
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // A node-only key holds a bare integer here, which must not show up as the column's value.
    if (!node_only_[k]) set_named_value(out.projected, key_columns_[k], std::move(keys[k]));
  }
}

// `values` needs one entry per aggregate, in the order of plan.aggregates; the length is not
// checked.
ResultRow FmaRowBuilder::row_of_values(std::uint32_t node, std::vector<Value> keys,
                                       std::vector<Value> values) const {
  ResultRow out;
  bind_keys(out, keys);
  for (std::size_t j = 0; j < slots_.size(); ++j) bind_aggregate_value(out, slots_[j], std::move(values[j]));
  for (const std::string& name : node_names_) out.bind_node(name, node);
  return out;
}

// Every aggregate gets the same count: with two aggregates and a count of 3, both read 3.
ResultRow FmaRowBuilder::row(std::uint32_t node, std::vector<Value> keys, std::int64_t count) const {
  ResultRow out;
  bind_keys(out, keys);
  for (const AggregateSlot& slot : slots_) bind_aggregate_value(out, slot, Value::int64(count));
  for (const std::string& name : node_names_) out.bind_node(name, node);
  return out;
}

}  // namespace tovlex::cypher
