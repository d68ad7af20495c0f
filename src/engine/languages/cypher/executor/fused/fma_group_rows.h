// The rows a fused MATCH ... WITH/RETURN aggregate gives, one per group of the grouping node.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"
#include "engine/languages/cypher/executor/aggregation/group_keys.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// What the items of a fused aggregate are: the key items and the aggregates (by position), the
// node variable the rows are grouped by and whether it is the pattern's last node, and whether
// every key is a property (the groups then fold nodes of equal key values).
struct FmaPlan {
  std::string group_var;
  bool group_last = false;
  std::vector<std::size_t> keys;
  std::vector<std::size_t> aggregates;
  bool by_property = false;
};

// One row per group: key items evaluated with the group variable bound to `node` (or taken from
// `key_values`), every count item the group's count, the group variable bound to its node.
class FmaRowBuilder {
 public:
  // `bind_group_var`: the row also binds the group variable itself (a RETURN's HAVING may read
  // it); a WITH binds the node only under the names its items give it, so that a variable the
  // WITH renames or leaves out is unbound after it. With `key_node_bound`, in a WITH of a
  // statement that writes nothing, a key that is the grouping node itself is passed on as that
  // node's binding alone, as a WITH of bare nodes passes them, with no value of the node built.
  FmaRowBuilder(CypherExecutor& exec, const std::vector<ReturnItem>& items, const FmaPlan& plan,
                bool bind_group_var, bool key_node_bound = false);

  // Not safe to call from two threads at once: the scratch row is reused. A key passed on as the
  // node's binding alone stands here as the node's index.
  std::vector<Value> key_values(std::uint32_t node) const;

  // A row whose aggregate items hold `values`, in item order.
  ResultRow row_of_values(std::uint32_t node, std::vector<Value> keys, std::vector<Value> values) const;

  ResultRow row(std::uint32_t node, std::vector<Value> keys, std::int64_t count) const;

 private:
  void bind_keys(ResultRow& out, std::vector<Value>& keys) const;

  CypherExecutor* exec_;
  const std::vector<ReturnItem>* items_;
  const FmaPlan* plan_;
  ExecutorAggregationContext ctx_;
  std::vector<AggregateSlot> slots_;
  std::vector<std::string> key_columns_;
  // Per key: passed on as the grouping node's binding alone.
  std::vector<bool> node_only_;
  std::vector<std::string> node_names_;
  mutable ResultRow scratch_;
};

}  // namespace tovlex::cypher
