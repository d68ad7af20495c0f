#include "engine/languages/cypher/ast/aggregate_detection.h"

#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/ast/expression_text.h"

namespace tovlex::cypher::executor {

namespace {

using E = Expression;
using P = Predicate;

bool walk(const Expression& e);

bool any_contains(const std::vector<Expression>& list) {
  for (const Expression& e : list) {
    if (walk(e)) return true;
  }
  return false;
}

bool binary_contains(const Box<Expression>& left, const Box<Expression>& right) {
  return walk(*left) || walk(*right);
}

bool opt_contains(const OptBox<Expression>& e) { return e && walk(**e); }

// A predicate used as a value: only the operands of comparisons, string tests and IN are looked
// at; an aggregate below AND, OR, XOR, NOT, IS NULL or EXISTS does not make the item aggregate.
bool predicate_value_contains(const Predicate& p) {
  return std::visit(
      [](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, P::Comparison>) {
          return walk(k.left) || walk(k.right);
        } else if constexpr (std::is_same_v<K, P::StartsWith> || std::is_same_v<K, P::EndsWith> ||
                             std::is_same_v<K, P::Contains>) {
          return walk(k.expr) || walk(k.pattern);
        } else if constexpr (std::is_same_v<K, P::InExpression>) {
          return walk(k.expr) || walk(k.list_expr);
        } else if constexpr (std::is_same_v<K, P::In>) {
          return walk(k.expr) || any_contains(k.list);
        } else {
          return false;
        }
      },
      p.kind);
}

bool walk(const Expression& e) {
  return std::visit(
      [](const auto& k) -> bool {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, E::FunctionCall>) {
          return is_aggregate_function_name(k.name) || any_contains(k.args);
        } else if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                             std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                             std::is_same_v<K, E::Modulo> || std::is_same_v<K, E::Concat>) {
          return binary_contains(k.left, k.right);
        } else if constexpr (std::is_same_v<K, E::IndexAccess>) {
          return binary_contains(k.expr, k.index);
        } else if constexpr (std::is_same_v<K, E::Negate>) {
          return walk(*k.operand);
        } else if constexpr (std::is_same_v<K, E::ExprPropertyAccess>) {
          return walk(*k.expr);
        } else if constexpr (std::is_same_v<K, E::ListLiteral>) {
          return any_contains(k.items);
        } else if constexpr (std::is_same_v<K, E::MapLiteral>) {
          for (const MapEntry& entry : k.entries) {
            if (walk(entry.value)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<K, E::MapProjection>) {
          for (const MapProjectionItem& item : k.items) {
            const auto* alias = std::get_if<MapProjectionItem::Alias>(&item.kind);
            if (alias != nullptr && walk(alias->expr)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<K, E::Case>) {
          // The operand and the WHEN conditions pick a branch per row; only the branch results
          // can carry a group's aggregate.
          for (const CaseWhen& when : k.when_clauses) {
            if (walk(when.result)) return true;
          }
          return opt_contains(k.else_expr);
        } else if constexpr (std::is_same_v<K, E::ListComprehension>) {
          return walk(*k.list_expr) || opt_contains(k.map_expr);
        } else if constexpr (std::is_same_v<K, E::ListSlice>) {
          return walk(*k.expr) || opt_contains(k.start) || opt_contains(k.end);
        } else if constexpr (std::is_same_v<K, E::PredicateExpr>) {
          return predicate_value_contains(*k.predicate);
        } else {
          // PropertyAccess, Variable, Literal, Star, Parameter, IsNull, IsNotNull,
          // QuantifiedList, Reduce, WindowFunction, CountSubquery.
          return false;
        }
      },
      e.kind);
}

}  // namespace

bool expression_contains_aggregate(const Expression& e) { return walk(e); }

namespace {

// The hidden keys begin with this; no expression text contains the unit separator byte unless
// the text is one of those that are not trusted as keys anyway (strings, quoted names).
constexpr std::string_view kHiddenKeyPrefix = "__\x1f";

bool is_name_start(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_name_char(char c) noexcept { return is_name_start(c) || (c >= '0' && c <= '9'); }

// A name written without quotes: its text cannot be mistaken for an operator, a number or a
// list. Function names may hold dots (tovlex.count).
bool is_plain_name(std::string_view s, bool dots) noexcept {
  if (s.empty() || !is_name_start(s.front())) return false;
  for (char c : s.substr(1)) {
    if (!is_name_char(c) && !(dots && c == '.')) return false;
  }
  return true;
}

// Whether the expression text reads back to this expression only. The forms allowed are
// name(DISTINCT? args), *, v, v.p, an integer and a finite float (its text always has a '.'
// and digits only): none of them contains another's delimiters, so the text parses one way.
// Everything else (operators whose parentheses vanish, CASE, strings, booleans and null that a
// quoted variable can imitate, comprehensions, maps, ...) is not trusted.
bool text_is_exact(const Expression& e) {
  if (const auto* call = e.as<E::FunctionCall>()) {
    if (!is_plain_name(call->name, true)) return false;
    for (const Expression& arg : call->args) {
      if (!text_is_exact(arg)) return false;
    }
    return true;
  }
  if (e.is<E::Star>()) return true;
  if (const auto* v = e.as<E::Variable>()) return is_plain_name(v->name, false);
  if (const auto* p = e.as<E::PropertyAccess>()) {
    return is_plain_name(p->variable, false) && is_plain_name(p->property, false);
  }
  if (const auto* lit = e.as<E::Literal>()) {
    const Value& v = lit->value;
    if (v.is_int64()) return true;
    if (v.is_float64()) {
      const double d = v.as_float64();
      // -0.0 may print as 0.0.
      return std::isfinite(d) && !(d == 0.0 && std::signbit(d));
    }
    return false;
  }
  return false;
}

}  // namespace

std::string aggregate_value_key(const Expression& e) {
  if (text_is_exact(e)) return expression_to_text(e);
  // The debug text prints every field of the tree, so equal texts mean equal trees.
  std::string key(kHiddenKeyPrefix);
  key += debug_text(e);
  return key;
}

bool is_hidden_aggregate_key(std::string_view key) noexcept {
  return key.substr(0, kHiddenKeyPrefix.size()) == kHiddenKeyPrefix;
}

}  // namespace tovlex::cypher::executor
