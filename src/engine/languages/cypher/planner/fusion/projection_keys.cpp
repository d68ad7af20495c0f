#include "engine/languages/cypher/planner/fusion/projection_keys.h"

#include <fmt/format.h>

#include "engine/languages/cypher/ast/ast_debug.h"

namespace tovlex::cypher {

std::string projection_key_text(const Expression& e) {
  if (const auto* p = e.as<Expression::PropertyAccess>())
    return fmt::format("{}.{}", p->variable, p->property);
  if (const auto* v = e.as<Expression::Variable>()) return v->name;
  if (const auto* f = e.as<Expression::FunctionCall>()) {
    std::string out = f->name;
    out += '(';
    for (std::size_t i = 0; i < f->args.size(); ++i) {
      if (i > 0) out += ", ";
      out += projection_key_text(f->args[i]);
    }
    out += ')';
    return out;
  }
  // The debug text prints every field of the tree, so it tells any two different trees apart.
  return debug_text(e);
}

std::string projection_item_key(const ReturnItem& item) {
  return item.alias ? *item.alias : projection_key_text(item.expression);
}

}  // namespace tovlex::cypher
