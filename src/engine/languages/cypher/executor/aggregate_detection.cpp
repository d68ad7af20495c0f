/*
 * Decides by a recursive walk whether a projection item holds an aggregate call, and copies values
 * and bindings in result rows. walk and its helpers call each other down the expression tree and
 * stop at the first aggregate found; a predicate used as a value goes through
 * predicate_value_contains. add_aggregate_text_keys relies on that answer to pick the items whose
 * value it repeats under their text. No state is shared: the walk only reads the tree, and the row
 * functions change only the rows passed in.
 */
#include "engine/languages/cypher/executor/aggregate_detection.h"

#include <type_traits>
#include <variant>

#include "engine/languages/cypher/executor/aggregation/aggregate_names.h"
#include "engine/languages/cypher/executor/expression_text.h"

namespace tovlex::cypher::executor {

namespace {

using E = Expression;
using P = Predicate;

// Declared ahead because the helpers below call walk while walk calls them.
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

// The first dereference opens the optional, the second the box, so an absent ELSE or slice bound
// counts as holding no aggregate.
bool opt_contains(const OptBox<Expression>& e) { return e && walk(**e); }

// A predicate used as a value: only the operands of comparisons, string tests and IN are looked
// at; an aggregate below AND, OR, XOR, NOT, IS NULL or EXISTS does not make the item aggregate.
bool predicate_value_contains(const Predicate& p) {
  // The branch is chosen per predicate kind at compile time, and the last one takes whatever is
  // not listed: a kind added to Predicate compiles here unchanged and counts as holding no
  // aggregate until it gets its own branch.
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
          // The name test comes first, so an aggregate call settles the answer without a look at
          // its arguments. For round(sum(n.x)) the outer name fails the test and the walk of the
          // arguments finds sum.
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

void add_aggregate_text_keys(std::vector<ResultRow>& rows, const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items) {
    if (!expression_contains_aggregate(item.expression)) continue;
    const std::string text = expression_to_text(item.expression);
    const std::string& name = item.alias ? *item.alias : text;
    if (name == text) continue;
    for (ResultRow& row : rows) {
      // The look-up under text keeps the key single: for sum(n.x) AS a, sum(n.x) AS b the first
      // item copies the value of a, and the second finds the text present and adds nothing.
      if (row.projected.empty() || row.projected_value(text) != nullptr) continue;
      const Value* v = row.projected_value(name);
      if (v == nullptr) continue;
      // The temporary copies *v before push_back can grow the vector, which matters if v points
      // into row.projected itself.
      row.projected.push_back(NamedBinding<Value>{text, *v});
    }
  }
}

void copy_named_binding(std::string_view name, const ResultRow& source, ResultRow& target) {
  // Three separate tests rather than an else chain, so a name bound in more than one kind arrives
  // with each of them.
  if (const auto node = source.node_binding(name)) target.bind_node(std::string(name), *node);
  if (const EdgeBinding* edge = source.edge_binding(name)) {
    target.bind_edge(std::string(name), *edge);
  }
  if (const PathBinding* path = source.path_binding(name)) {
    target.bind_path(std::string(name), *path);
  }
}

}  // namespace tovlex::cypher::executor
