// Generic one-level walks over expressions and conditions, for read-only and rewriting walkers
// alike (the constness of the argument carries through to the callbacks).
//
// for_each_expression_child calls, for each direct part of an expression: on_expr for a
// sub-expression, on_pred for a condition, on_patterns for the pattern list of a COUNT { }
// subquery. Variables bound inside (comprehension variables, reduce accumulators) are not
// reported: walkers that care about scope handle those kinds themselves.
#pragma once

#include <type_traits>
#include <variant>
#include <vector>

#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

template <class Ex, class OnExpr, class OnPred, class OnPatterns>
void for_each_expression_child(Ex& e, OnExpr&& on_expr, OnPred&& on_pred,
                               OnPatterns&& on_patterns) {
  using E = Expression;
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, E::FunctionCall>) {
          for (auto& a : k.args) on_expr(a);
        } else if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                             std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                             std::is_same_v<K, E::Modulo> || std::is_same_v<K, E::Concat>) {
          on_expr(*k.left);
          on_expr(*k.right);
        } else if constexpr (std::is_same_v<K, E::Negate> || std::is_same_v<K, E::IsNull> ||
                             std::is_same_v<K, E::IsNotNull>) {
          on_expr(*k.operand);
        } else if constexpr (std::is_same_v<K, E::ExprPropertyAccess>) {
          on_expr(*k.expr);
        } else if constexpr (std::is_same_v<K, E::ListLiteral>) {
          for (auto& i : k.items) on_expr(i);
        } else if constexpr (std::is_same_v<K, E::Case>) {
          if (k.operand) on_expr(**k.operand);
          for (auto& w : k.when_clauses) {
            if (auto* p = std::get_if<Predicate>(&w.condition.kind)) {
              on_pred(*p);
            } else {
              on_expr(std::get<Expression>(w.condition.kind));
            }
            on_expr(w.result);
          }
          if (k.else_expr) on_expr(**k.else_expr);
        } else if constexpr (std::is_same_v<K, E::ListComprehension>) {
          on_expr(*k.list_expr);
          if (k.filter) on_pred(**k.filter);
          if (k.map_expr) on_expr(**k.map_expr);
        } else if constexpr (std::is_same_v<K, E::IndexAccess>) {
          on_expr(*k.expr);
          on_expr(*k.index);
        } else if constexpr (std::is_same_v<K, E::ListSlice>) {
          on_expr(*k.expr);
          if (k.start) on_expr(**k.start);
          if (k.end) on_expr(**k.end);
        } else if constexpr (std::is_same_v<K, E::MapProjection>) {
          for (auto& item : k.items) {
            if (auto* a = std::get_if<MapProjectionItem::Alias>(&item.kind)) on_expr(a->expr);
          }
        } else if constexpr (std::is_same_v<K, E::MapLiteral>) {
          for (auto& entry : k.entries) on_expr(entry.value);
        } else if constexpr (std::is_same_v<K, E::QuantifiedList>) {
          on_expr(*k.list_expr);
          on_pred(*k.filter);
        } else if constexpr (std::is_same_v<K, E::Reduce>) {
          on_expr(*k.init);
          on_expr(*k.list_expr);
          on_expr(*k.body);
        } else if constexpr (std::is_same_v<K, E::PredicateExpr>) {
          on_pred(*k.predicate);
        } else if constexpr (std::is_same_v<K, E::WindowFunction>) {
          for (auto& p : k.partition_by) on_expr(p);
          for (auto& o : k.order_by) on_expr(o.expression);
        } else if constexpr (std::is_same_v<K, E::CountSubquery>) {
          on_patterns(k.patterns);
          if (k.where_clause) on_pred(**k.where_clause);
        }
      },
      e.kind);
}

template <class Pr, class OnExpr, class OnPred, class OnPatterns>
void for_each_predicate_child(Pr& p, OnExpr&& on_expr, OnPred&& on_pred,
                              OnPatterns&& on_patterns) {
  using P = Predicate;
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, P::Comparison>) {
          on_expr(k.left);
          on_expr(k.right);
        } else if constexpr (std::is_same_v<K, P::StartsWith> || std::is_same_v<K, P::EndsWith> ||
                             std::is_same_v<K, P::Contains>) {
          on_expr(k.expr);
          on_expr(k.pattern);
        } else if constexpr (std::is_same_v<K, P::InExpression>) {
          on_expr(k.expr);
          on_expr(k.list_expr);
        } else if constexpr (std::is_same_v<K, P::And> || std::is_same_v<K, P::Or> ||
                             std::is_same_v<K, P::Xor>) {
          on_pred(*k.left);
          on_pred(*k.right);
        } else if constexpr (std::is_same_v<K, P::Not>) {
          on_pred(*k.operand);
        } else if constexpr (std::is_same_v<K, P::IsNull> || std::is_same_v<K, P::IsNotNull> ||
                             std::is_same_v<K, P::InLiteralSet>) {
          on_expr(k.expr);
        } else if constexpr (std::is_same_v<K, P::In>) {
          on_expr(k.expr);
          for (auto& item : k.list) on_expr(item);
        } else if constexpr (std::is_same_v<K, P::Exists>) {
          on_patterns(k.patterns);
          if (k.where_clause) on_pred(**k.where_clause);
        }
        // LabelCheck has no expression part.
      },
      p.kind);
}

// Calls fn(matcher) for every property matcher of a pattern's nodes and relationships
// ({k: value}, {k: x}, {k: a.k}, {k: expr}).
template <class Fn>
void for_each_pattern_property_matcher(const Pattern& pattern, Fn&& fn) {
  for (const PatternElement& e : pattern.elements) {
    const std::optional<PropertyMatcherMap>* props = nullptr;
    if (const NodePattern* n = e.node()) props = &n->properties;
    if (const EdgePattern* r = e.edge()) props = &r->properties;
    if (props == nullptr || !*props) continue;
    for (const auto& [key, m] : **props) fn(m);
  }
}

// Whether `test` holds for an expression a pattern gives as a property value ({k: expr}).
template <class Test>
bool any_pattern_property_expression(const std::vector<Pattern>& patterns, Test&& test) {
  bool found = false;
  for (const Pattern& pattern : patterns) {
    for_each_pattern_property_matcher(pattern, [&](const PropertyMatcher& m) {
      if (found) return;
      if (const auto* x = m.template as<PropertyMatcher::EqualsExpr>(); x && test(x->expr)) {
        found = true;
      }
    });
    if (found) return true;
  }
  return false;
}

inline bool predicate_calls_aggregate(const Predicate& p);

// An aggregate call anywhere inside `e`, CASE conditions and comprehension filters included (a
// COUNT { } body is not looked into).
inline bool expression_calls_aggregate(const Expression& e) {
  if (const auto* f = e.as<Expression::FunctionCall>();
      f != nullptr && is_aggregate_function_name(f->name)) {
    return true;
  }
  bool found = false;
  for_each_expression_child(
      e, [&](const Expression& c) { found = found || expression_calls_aggregate(c); },
      [&](const Predicate& c) { found = found || predicate_calls_aggregate(c); },
      [](const std::vector<Pattern>&) {});
  return found;
}

inline bool predicate_calls_aggregate(const Predicate& p) {
  bool found = false;
  for_each_predicate_child(
      p, [&](const Expression& c) { found = found || expression_calls_aggregate(c); },
      [&](const Predicate& c) { found = found || predicate_calls_aggregate(c); },
      [](const std::vector<Pattern>&) {});
  return found;
}

inline bool expression_walks_patterns(const Expression& e);

// Whether `p` matches patterns of its own (EXISTS { }, COUNT { }, a pattern comprehension),
// which may read the row.
inline bool predicate_walks_patterns(const Predicate& p) {
  bool found = false;
  for_each_predicate_child(
      p, [&](const Expression& x) { found = found || expression_walks_patterns(x); },
      [&](const Predicate& x) { found = found || predicate_walks_patterns(x); },
      [&](const std::vector<Pattern>&) { found = true; });
  return found;
}

inline bool expression_walks_patterns(const Expression& e) {
  bool found = false;
  for_each_expression_child(
      e, [&](const Expression& x) { found = found || expression_walks_patterns(x); },
      [&](const Predicate& x) { found = found || predicate_walks_patterns(x); },
      [&](const std::vector<Pattern>&) { found = true; });
  return found;
}

// Whether matching the clause's patterns can only find matches or none, never fail or bind a
// path: no property map (whose values may be expressions), no named path.
inline bool patterns_only_match(const MatchClause& m) {
  if (!m.path_assignments.empty()) return false;
  for (const Pattern& p : m.patterns) {
    for (const PatternElement& e : p.elements) {
      if (const NodePattern* n = e.node(); n != nullptr && n->properties && !n->properties->empty()) return false;
      if (const EdgePattern* r = e.edge(); r != nullptr && r->properties && !r->properties->empty()) return false;
    }
  }
  return true;
}

}  // namespace tovlex::cypher
