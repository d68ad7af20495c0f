/*
 * Compares two expressions by descending both trees in step: the first one's kind picks the
 * branch, which returns false at once when the second is of another kind.
 */
#include "engine/languages/cypher/ast/expression_shape.h"

namespace tovlex::cypher {

bool expression_shape_eq(const Expression& a, const Expression& b) {
  using E = Expression;
  if (const auto* x = a.as<E::Variable>()) {
    const auto* y = b.as<E::Variable>();
    return y != nullptr && x->name == y->name;
  }
  if (const auto* x = a.as<E::Parameter>()) {
    const auto* y = b.as<E::Parameter>();
    return y != nullptr && x->name == y->name;
  }
  if (const auto* x = a.as<E::Literal>()) {
    const auto* y = b.as<E::Literal>();
    return y != nullptr && x->value == y->value;
  }
  if (const auto* x = a.as<E::ListLiteral>()) {
    const auto* y = b.as<E::ListLiteral>();
    if (y == nullptr || x->items.size() != y->items.size()) return false;
    for (std::size_t i = 0; i < x->items.size(); ++i) {
      if (!expression_shape_eq(x->items[i], y->items[i])) return false;
    }
    return true;
  }
  if (const auto* x = a.as<E::MapLiteral>()) {
    const auto* y = b.as<E::MapLiteral>();
    if (y == nullptr || x->entries.size() != y->entries.size()) return false;
    for (std::size_t i = 0; i < x->entries.size(); ++i) {
      // Entries are compared by position: {a: 1, b: 2} against {b: 2, a: 1} fails at the first
      // key.
      if (x->entries[i].key != y->entries[i].key ||
          !expression_shape_eq(x->entries[i].value, y->entries[i].value)) {
        return false;
      }
    }
    return true;
  }
  // False here means not known equal, so a newly added kind stays unequal until it gets its own
  // branch.
  return false;
}

}  // namespace tovlex::cypher
