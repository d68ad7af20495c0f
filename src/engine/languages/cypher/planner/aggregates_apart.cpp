#include "engine/languages/cypher/planner/aggregates_apart.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

// The columns the grouping WITH hands on; the byte 0xFF, which valid UTF-8 never holds, keeps
// them apart from every name a query can write.
std::string part_name(std::size_t k) { return "__aggregate_part\xff" + std::to_string(k); }

bool is_aggregate_call(const Expression& e) {
  const auto* call = e.as<E::FunctionCall>();
  if (call == nullptr || !is_aggregate_function_name(call->name)) return false;
  for (const Expression& a : call->args) {
    if (executor::expression_contains_aggregate(a)) return false;
  }
  return true;
}

// The aggregate calls of `e` when it is arithmetic over them, literals and parameters alone;
// none otherwise.
bool arithmetic_over_calls(const Expression& e, std::vector<const Expression*>& calls) {
  if (is_aggregate_call(e)) {
    calls.push_back(&e);
    return true;
  }
  if (e.is<E::Literal>() || e.is<E::Parameter>()) return true;
  if (const auto* n = e.as<E::Negate>()) return arithmetic_over_calls(*n->operand, calls);
  const auto both = [&](const auto& x) {
    return arithmetic_over_calls(*x.left, calls) && arithmetic_over_calls(*x.right, calls);
  };
  if (const auto* x = e.as<E::Add>()) return both(*x);
  if (const auto* x = e.as<E::Subtract>()) return both(*x);
  if (const auto* x = e.as<E::Multiply>()) return both(*x);
  if (const auto* x = e.as<E::Divide>()) return both(*x);
  if (const auto* x = e.as<E::Modulo>()) return both(*x);
  return false;
}

// `e` with each aggregate call replaced by the column the WITH keeps it under.
Expression with_parts(const Expression& e, const std::vector<Expression>& calls) {
  if (is_aggregate_call(e)) {
    for (std::size_t k = 0; k < calls.size(); ++k) {
      if (calls[k] == e) return Expression(E::Variable{part_name(k)});
    }
  }
  Expression out = e;
  const auto both = [&](auto& x) {
    *x.left = with_parts(*x.left, calls);
    *x.right = with_parts(*x.right, calls);
  };
  if (auto* n = out.as<E::Negate>()) *n->operand = with_parts(*n->operand, calls);
  if (auto* x = out.as<E::Add>()) both(*x);
  if (auto* x = out.as<E::Subtract>()) both(*x);
  if (auto* x = out.as<E::Multiply>()) both(*x);
  if (auto* x = out.as<E::Divide>()) both(*x);
  if (auto* x = out.as<E::Modulo>()) both(*x);
  return out;
}

// Whether the clauses after the RETURN at `r` are ORDER BY items naming its columns, SKIP and
// LIMIT.
bool tail_reads_columns_only(const std::vector<Clause>& clauses, std::size_t r, const NameSet& columns) {
  for (std::size_t i = r + 1; i < clauses.size(); ++i) {
    if (clauses[i].is<Clause::Skip>() || clauses[i].is<Clause::Limit>()) continue;
    const auto* order = clauses[i].as<Clause::OrderBy>();
    if (order == nullptr) return false;
    for (const OrderItem& item : order->clause.items) {
      const auto* v = item.expression.as<E::Variable>();
      if (v == nullptr || !columns.contains(v->name)) return false;
    }
  }
  return true;
}

}  // namespace

void split_aggregates_from_arithmetic(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  std::size_t r = clauses.size();
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    if (clauses[i].is<Clause::Return>()) r = i;
  }
  if (r == clauses.size()) return;
  ReturnClause& ret = clauses[r].as<Clause::Return>()->clause;
  if (ret.having || ret.group_limit_hint || ret.lazy_eligible) return;
  std::vector<Expression> calls;
  bool split = false;
  NameSet columns;
  for (const ReturnItem& item : ret.items) {
    if (item.expression.is<E::Star>() || item.expression.is<E::WindowFunction>()) return;
    columns.insert(item.alias ? *item.alias : expression_to_text(item.expression));
    if (!executor::expression_contains_aggregate(item.expression)) continue;
    std::vector<const Expression*> found;
    if (!is_aggregate_call(item.expression) && arithmetic_over_calls(item.expression, found) &&
        found.size() >= 2) {
      split = true;
    } else if (!is_aggregate_call(item.expression)) {
      // An aggregate in any other expression stays with the grouping that evaluates it.
      return;
    }
  }
  if (!split || !tail_reads_columns_only(clauses, r, columns)) return;
  // Each distinct call once, in the order the items name them.
  for (const ReturnItem& item : ret.items) {
    std::vector<const Expression*> found;
    if (is_aggregate_call(item.expression)) {
      found.push_back(&item.expression);
    } else if (executor::expression_contains_aggregate(item.expression)) {
      arithmetic_over_calls(item.expression, found);
    }
    for (const Expression* call : found) {
      bool seen = false;
      for (const Expression& c : calls) seen = seen || c == *call;
      if (!seen) calls.push_back(*call);
    }
  }
  WithClause grouping;
  std::vector<ReturnItem> projected;
  std::size_t keys = 0;
  for (const ReturnItem& item : ret.items) {
    const std::string column = item.alias ? *item.alias : expression_to_text(item.expression);
    if (!executor::expression_contains_aggregate(item.expression)) {
      // A key is handed on under a name of its own and shown under its column.
      const std::string name = part_name(calls.size() + keys++);
      grouping.items.push_back(ReturnItem{item.expression, name});
      projected.push_back(ReturnItem{Expression(E::Variable{name}), column});
    } else {
      projected.push_back(ReturnItem{with_parts(item.expression, calls), column});
    }
  }
  for (std::size_t k = 0; k < calls.size(); ++k) grouping.items.push_back(ReturnItem{calls[k], part_name(k)});
  ret.items = std::move(projected);
  clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(r), Clause(Clause::With{std::move(grouping)}));
}

}  // namespace tovlex::cypher
