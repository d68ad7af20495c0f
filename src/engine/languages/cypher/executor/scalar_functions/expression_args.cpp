/*
 * Inspects how each call argument is written by testing its syntax-tree node, so nothing is
 * evaluated until a value is asked for. The single evaluation here, in eval_map_literal_value,
 * goes through evaluate(), which the deriving class supplies. Entry indexes must stay below
 * map_literal_size() for the same argument.
 */
#include "engine/languages/cypher/executor/scalar_functions/expression_args.h"

#include "engine/util/error.h"

namespace tovlex::cypher {

FunctionArgs::Form ExpressionFunctionArgs::form(std::size_t i) const {
  const Expression& e = args_[i];
  if (e.is<Expression::MapLiteral>()) return Form::MapLiteral;
  if (e.is<Expression::Variable>()) return Form::Variable;
  if (e.is<Expression::PropertyAccess>()) return Form::PropertyAccess;
  if (e.is<Expression::Parameter>()) return Form::Parameter;
  if (e.is<Expression::Literal>()) return Form::Literal;
  return Form::Other;
}

// An argument that is not a map literal counts as empty, so a loop bounded by this size never
// reaches the checks in the two entry readers below.
std::size_t ExpressionFunctionArgs::map_literal_size(std::size_t i) const {
  const auto* m = args_[i].as<Expression::MapLiteral>();
  return m != nullptr ? m->entries.size() : 0;
}

std::string ExpressionFunctionArgs::map_literal_key(std::size_t i, std::size_t entry) const {
  const auto* m = args_[i].as<Expression::MapLiteral>();
  TOVLEX_CHECK(m != nullptr && entry < m->entries.size(), "map literal entry out of range");
  return m->entries[entry].key;
}

Value ExpressionFunctionArgs::eval_map_literal_value(std::size_t i, std::size_t entry) {
  const auto* m = args_[i].as<Expression::MapLiteral>();
  TOVLEX_CHECK(m != nullptr && entry < m->entries.size(), "map literal entry out of range");
  return evaluate(m->entries[entry].value);
}

// Only a plain variable is looked up; a path produced by any other expression gives nothing here.
std::optional<std::uint64_t> ExpressionFunctionArgs::bound_path_length(std::size_t i) const {
  const auto* v = args_[i].as<Expression::Variable>();
  if (v == nullptr) return std::nullopt;
  return path_length_of(v->name);
}

}  // namespace tovlex::cypher
