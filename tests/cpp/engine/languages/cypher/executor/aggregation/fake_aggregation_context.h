// A small evaluator for the grouping tests: enough of Cypher to key and aggregate hand-built
// rows without the real expression evaluator.
//
// Variables read projected values, then node bindings (as node references) and relationship
// bindings (as the relationship's index). n.p reads the table `node_props` for a row that binds
// n as a node, `edge_props` for one that binds it as a relationship, else the entry p of a
// projected map n. Literals, + and list and map literals are
// computed; pow(a, b) is the only scalar function; a call named boom fails, and so does a node
// property read of "unreadable" (or of "failing read", with `read_failure`). Every property read
// of a node and every row pow() or a list literal was evaluated on are recorded, so tests can tell what was
// evaluated and on which row.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value_arith.h"
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"
#include "engine/languages/cypher/executor/expression/evaluator.h"
#include "engine/util/error.h"
#include "test_support/cypher_testing_namespace.h"

namespace tovlex::cypher::testing {

class FakeAggregationContext : public AggregationContext {
 public:
  using E = Expression;

  Value evaluate(const Expression& e, const ResultRow& row) override {
    if (const auto* v = e.as<E::Variable>()) {
      if (const Value* p = row.projected_value(v->name)) return *p;
      if (auto n = row.node_binding(v->name)) return Value::node_ref(*n);
      if (const EdgeBinding* b = row.edge_binding(v->name)) return Value::int64(b->edge);
      return Value::null();
    }
    if (const auto* l = e.as<E::Literal>()) return l->value;
    if (const auto* pa = e.as<E::PropertyAccess>()) {
      if (auto n = row.node_binding(pa->variable)) {
        ++node_property_reads;
        auto it = node_props.find({*n, pa->property});
        if (it == node_props.end()) return Value::null();
        if (it->second.is_string() && it->second.as_str() == "unreadable") {
          throw EngineError::cypher_execution("unreadable property");
        }
        if (it->second.is_string() && it->second.as_str() == "failing read" && read_failure) {
          throw *read_failure;
        }
        return it->second;
      }
      if (const EdgeBinding* b = row.edge_binding(pa->variable)) {
        ++edge_property_reads;
        auto it = edge_props.find({b->edge, pa->property});
        return it == edge_props.end() ? Value::null() : it->second;
      }
      const Value* m = row.projected_value(pa->variable);
      if (m == nullptr || !m->is_map()) return Value::null();
      const Value* entry = m->as_map()->get(pa->property);
      return entry ? *entry : Value::null();
    }
    if (const auto* add = e.as<E::Add>()) {
      return value_add(evaluate(*add->left, row), evaluate(*add->right, row));
    }
    // The other arithmetic as the evaluator does it: the left operand first, the same value
    // operations.
    auto binary = [&](const auto* op, Value (*apply)(const Value&, const Value&)) {
      Value l = evaluate(*op->left, row);
      return apply(l, evaluate(*op->right, row));
    };
    if (const auto* sub = e.as<E::Subtract>()) return binary(sub, value_sub);
    if (const auto* mul = e.as<E::Multiply>()) return binary(mul, value_mul);
    if (const auto* div = e.as<E::Divide>()) return binary(div, value_div);
    if (const auto* mod = e.as<E::Modulo>()) return binary(mod, value_mod);
    if (const auto* neg = e.as<E::Negate>()) return negate_value(evaluate(*neg->operand, row));
    if (const auto* list = e.as<E::ListLiteral>()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        seen_rows.push_back(row);
      }
      std::vector<Value> items;
      for (const Expression& item : list->items) items.push_back(evaluate(item, row));
      return Value::list(std::move(items));
    }
    if (const auto* map = e.as<E::MapLiteral>()) {
      std::vector<PropEntry> entries;
      for (const MapEntry& entry : map->entries) {
        entries.push_back(PropEntry{entry.key, evaluate(entry.value, row)});
      }
      return Value::map(std::move(entries));
    }
    if (const auto* call = e.as<E::FunctionCall>()) {
      if (call->name == "pow" && call->args.size() == 2) {
        {
          std::lock_guard<std::mutex> lock(mu);
          seen_rows.push_back(row);
        }
        const Value a = evaluate(call->args[0], row);
        const Value b = evaluate(call->args[1], row);
        if (!a.number_as_f64() || !b.number_as_f64()) return Value::null();
        return Value::float64(std::pow(*a.number_as_f64(), *b.number_as_f64()));
      }
    }
    throw EngineError::cypher_execution("boom");
  }

  void check_limits() override {
    ++checks;
    if (cancelled) throw EngineError::cypher_execution("Query cancelled");
  }
  WorkBudget& work_budget() override { return budget; }
  Expression fold(const Expression& e) override {
    ++folds;
    return e;
  }
  bool parallel_permitted(std::size_t rows, std::size_t threshold) override {
    return parallel && rows >= threshold;
  }

  std::map<std::pair<std::uint32_t, std::string>, Value> node_props;
  // r.p of a row binding r as a relationship, by the relationship's index.
  std::map<std::pair<std::uint32_t, std::string>, Value> edge_props;
  std::atomic<int> edge_property_reads{0};
  // Thrown by a read of a node property whose value is the text "failing read".
  std::optional<EngineError> read_failure;
  WorkBudget budget;
  bool parallel = false;
  bool cancelled = false;
  std::atomic<int> checks{0};
  std::atomic<int> node_property_reads{0};
  int folds = 0;
  std::mutex mu;
  std::vector<ResultRow> seen_rows;
};

inline Expression var(std::string name) { return Expression::Variable{std::move(name)}; }
inline Expression prop(std::string v, std::string p) {
  return Expression::PropertyAccess{std::move(v), std::move(p)};
}
inline Expression lit(Value v) { return Expression::Literal{std::move(v)}; }
inline Expression fn(std::string name, std::vector<Expression> args, bool distinct = false) {
  return Expression::FunctionCall{std::move(name), std::move(args), distinct};
}
inline Expression star() { return Expression::Star{}; }
inline ReturnItem item(Expression e, std::optional<std::string> alias = std::nullopt) {
  return ReturnItem{std::move(e), std::move(alias)};
}

}  // namespace tovlex::cypher::testing
