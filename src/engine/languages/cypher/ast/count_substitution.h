// Where a per-row count may stand inside a projection item of the fused OPTIONAL MATCH count.
//
// The fused OPTIONAL MATCH aggregate answers WITH p, count(c) * 2 + 1 AS x by counting matches
// per incoming row and putting each group's counts in place of the count calls before it
// evaluates the item once. The planner only fuses items whose counts it can put in place, and
// the executor puts them in place; both walk the same kinds, listed here once: arithmetic,
// concatenation and negation, list and map literals, indexing and slicing, and the results of a
// CASE (not its operand or its conditions, which are read for the group's first row). The
// extremes min and max of a value of the incoming rows are put in place the same way.
#pragma once

#include <type_traits>
#include <variant>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// Calls fn(child) for every child of `e` through which a count is put in place; returns false
// when `e` is of no such kind (its children are then not visited). `Expr` is Expression or
// const Expression.
template <class Expr, class F>
bool for_each_count_carrier_child(Expr& e, F&& fn) {
  using X = Expression;
  return std::visit(
      [&](auto& k) -> bool {
        using K = std::remove_cvref_t<decltype(k)>;
        if constexpr (std::is_same_v<K, X::Add> || std::is_same_v<K, X::Subtract> ||
                      std::is_same_v<K, X::Multiply> || std::is_same_v<K, X::Divide> ||
                      std::is_same_v<K, X::Modulo> || std::is_same_v<K, X::Concat>) {
          fn(*k.left);
          fn(*k.right);
          return true;
        } else if constexpr (std::is_same_v<K, X::Negate>) {
          fn(*k.operand);
          return true;
        } else if constexpr (std::is_same_v<K, X::ListLiteral>) {
          for (auto& item : k.items) fn(item);
          return true;
        } else if constexpr (std::is_same_v<K, X::MapLiteral>) {
          for (auto& entry : k.entries) fn(entry.value);
          return true;
        } else if constexpr (std::is_same_v<K, X::IndexAccess>) {
          fn(*k.expr);
          fn(*k.index);
          return true;
        } else if constexpr (std::is_same_v<K, X::ListSlice>) {
          fn(*k.expr);
          if (k.start) fn(**k.start);
          if (k.end) fn(**k.end);
          return true;
        } else if constexpr (std::is_same_v<K, X::Case>) {
          for (auto& when : k.when_clauses) fn(when.result);
          if (k.else_expr) fn(**k.else_expr);
          return true;
        } else {
          return false;
        }
      },
      e.kind);
}

// min(x) or max(x), the extremes the fused OPTIONAL MATCH aggregate keeps per group of incoming
// rows and puts in place as it puts the counts.
inline bool is_incoming_extreme_call(const Expression::FunctionCall& f) {
  if (f.args.size() != 1 || f.args.front().is<Expression::Star>() || f.name.size() != 3) return false;
  const auto lower = [&](std::size_t i) { return static_cast<char>(f.name[i] | 0x20); };
  return lower(0) == 'm' && ((lower(1) == 'i' && lower(2) == 'n') || (lower(1) == 'a' && lower(2) == 'x'));
}

}  // namespace tovlex::cypher
