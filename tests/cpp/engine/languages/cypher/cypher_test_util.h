// Helpers for the Cypher parser tests: a compact prefix rendering of expressions and
// conditions, so that expected trees fit on one line of a table, and shortcuts to parse.
#pragma once

#include <string>
#include <string_view>

#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"
#include "test_support/cypher_testing_namespace.h"

namespace tovlex::cypher::testing {

// Both overloads are declared ahead of their bodies because the rendering is mutually recursive. A
// condition renders its operands as expressions, and an expression goes back to conditions through
// PredicateExpr and Case. sx_join also needs the Expression overload before it is defined.
std::string sx(const Expression& e);
std::string sx(const Predicate& p);

// Adds no brackets of its own, so the caller supplies them. An empty vector gives an empty string,
// which is how a call without arguments ends as "rand()".
inline std::string sx_join(const std::vector<Expression>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += " ";
    out += sx(v[i]);
  }
  return out;
}

// The forms keep value types apart: integer 1 is "1", float 1.0 is "f1.0" and the string 1 is
// "'1'". Text inside the quotes is not escaped.
inline std::string sx_value(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.as_bool() ? "true" : "false";
  if (v.is_int64()) return std::to_string(v.as_int64());
  // Strips the wrapper from the debug text. "Float64(1.0)" has 12 characters, so substr(8, 3)
  // skips "Float64(" and drops the closing parenthesis, leaving "1.0".
  if (v.is_float64()) return "f" + debug_text(v).substr(8, debug_text(v).size() - 9);
  if (v.is_string()) return "'" + std::string(v.as_str()) + "'";
  return debug_text(v);
}

// Tries one alternative after another and returns at the first match. A kind without a compact
// form here, such as InLiteralSet, reaches the debug text at the end.
inline std::string sx(const Predicate& p) {
  using P = Predicate;
  // Indexed by the numeric value of ComparisonOp, so the order must follow that enum. A new
  // operator needs its entry at the matching position.
  static constexpr std::string_view kOps[] = {"=", "<>", "<", "<=", ">", ">=", "=~"};
  if (const auto* c = p.as<P::Comparison>()) {
    return "(" + std::string(kOps[static_cast<int>(c->op)]) + " " + sx(c->left) + " " +
           sx(c->right) + ")";
  }
  // The parentheses expose grouping: a AND (b OR c) becomes "(and a (or b c))" when a, b and c
  // stand for rendered conditions.
  if (const auto* x = p.as<P::And>()) return "(and " + sx(*x->left) + " " + sx(*x->right) + ")";
  if (const auto* x = p.as<P::Or>()) return "(or " + sx(*x->left) + " " + sx(*x->right) + ")";
  if (const auto* x = p.as<P::Xor>()) return "(xor " + sx(*x->left) + " " + sx(*x->right) + ")";
  if (const auto* x = p.as<P::Not>()) return "(not " + sx(*x->operand) + ")";
  if (const auto* x = p.as<P::IsNull>()) return "(isnull " + sx(x->expr) + ")";
  if (const auto* x = p.as<P::IsNotNull>()) return "(notnull " + sx(x->expr) + ")";
  if (const auto* x = p.as<P::In>()) return "(in " + sx(x->expr) + " [" + sx_join(x->list) + "])";
  // When list_expr is a ListLiteral this gives the same text as In, for example "(in x [1 2])". A
  // test that must tell the two kinds apart needs another check.
  if (const auto* x = p.as<P::InExpression>()) return "(in " + sx(x->expr) + " " + sx(x->list_expr) + ")";
  if (const auto* x = p.as<P::StartsWith>()) return "(starts " + sx(x->expr) + " " + sx(x->pattern) + ")";
  if (const auto* x = p.as<P::EndsWith>()) return "(ends " + sx(x->expr) + " " + sx(x->pattern) + ")";
  if (const auto* x = p.as<P::Contains>()) return "(contains " + sx(x->expr) + " " + sx(x->pattern) + ")";
  if (const auto* x = p.as<P::LabelCheck>()) {
    return "(label " + x->variable + " " + x->label + (x->label_param ? " param=" + *x->label_param : "") + ")";
  }
  if (const auto* x = p.as<P::Exists>()) {
    std::string out = "(exists";
    // Each pattern shows its group and its number of elements, not its content: three elements in
    // group 0 give " g0:3". pattern_groups runs parallel to patterns and must have an entry for
    // every index used here.
    for (std::size_t i = 0; i < x->patterns.size(); ++i) {
      out += " g" + std::to_string(x->pattern_groups[i]) + ":" +
             std::to_string(x->patterns[i].elements.size());
    }
    // Two dereferences: the first opens the optional, the second the box that holds the condition.
    if (x->where_clause) out += " where " + sx(**x->where_clause);
    return out + ")";
  }
  return debug_text(p);
}

// Same scheme as for conditions. Kinds not listed, such as MapProjection, WindowFunction and
// QuantifiedList, come out as debug text.
inline std::string sx(const Expression& e) {
  using E = Expression;
  if (const auto* x = e.as<E::Variable>()) return x->name;
  if (const auto* x = e.as<E::PropertyAccess>()) return x->variable + "." + x->property;
  if (const auto* x = e.as<E::Literal>()) return sx_value(x->value);
  if (const auto* x = e.as<E::Parameter>()) return "$" + x->name;
  if (e.is<E::Star>()) return "*";
  if (const auto* x = e.as<E::FunctionCall>()) {
    return x->name + "(" + (x->distinct ? "DISTINCT " : "") + sx_join(x->args) + ")";
  }
  // Operators come first and each operation is parenthesised, so precedence is visible: 1 + 2 * 3
  // parsed in the usual way gives "(+ 1 (* 2 3))".
  if (const auto* x = e.as<E::Add>()) return "(+ " + sx(*x->left) + " " + sx(*x->right) + ")";
  if (const auto* x = e.as<E::Subtract>()) return "(- " + sx(*x->left) + " " + sx(*x->right) + ")";
  if (const auto* x = e.as<E::Multiply>()) return "(* " + sx(*x->left) + " " + sx(*x->right) + ")";
  if (const auto* x = e.as<E::Divide>()) return "(/ " + sx(*x->left) + " " + sx(*x->right) + ")";
  if (const auto* x = e.as<E::Modulo>()) return "(% " + sx(*x->left) + " " + sx(*x->right) + ")";
  if (const auto* x = e.as<E::Concat>()) return "(|| " + sx(*x->left) + " " + sx(*x->right) + ")";
  if (const auto* x = e.as<E::Negate>()) return "(neg " + sx(*x->operand) + ")";
  if (const auto* x = e.as<E::IsNull>()) return "(isnull " + sx(*x->operand) + ")";
  if (const auto* x = e.as<E::IsNotNull>()) return "(notnull " + sx(*x->operand) + ")";
  if (const auto* x = e.as<E::ListLiteral>()) return "[" + sx_join(x->items) + "]";
  if (const auto* x = e.as<E::MapLiteral>()) {
    std::string out = "{";
    for (std::size_t i = 0; i < x->entries.size(); ++i) {
      if (i) out += ", ";
      out += x->entries[i].key + ": " + sx(x->entries[i].value);
    }
    return out + "}";
  }
  // Adds no marker, so a condition used as an expression reads the same as a bare condition.
  if (const auto* x = e.as<E::PredicateExpr>()) return sx(*x->predicate);
  // The prefix form marks access on an arbitrary expression, whereas PropertyAccess on a variable
  // prints as "n.name".
  if (const auto* x = e.as<E::ExprPropertyAccess>()) return "(. " + sx(*x->expr) + " " + x->property + ")";
  if (const auto* x = e.as<E::IndexAccess>()) return "(idx " + sx(*x->expr) + " " + sx(*x->index) + ")";
  if (const auto* x = e.as<E::ListSlice>()) {
    // An absent bound prints as "_", which keeps the positions fixed: l[..2] gives "(slice l _
    // 2)".
    return "(slice " + sx(*x->expr) + " " + (x->start ? sx(**x->start) : "_") + " " +
           (x->end ? sx(**x->end) : "_") + ")";
  }
  if (const auto* x = e.as<E::Case>()) {
    std::string out = "(case";
    if (x->operand) out += " " + sx(**x->operand);
    for (const auto& w : x->when_clauses) {
      // The tag tells the two CASE forms apart: "p:" for a condition, "e:" for an expression. CASE
      // WHEN x IS NULL THEN y END gives "(case [p:(isnull x) -> y])", and CASE a WHEN b THEN 1
      // ELSE 2 END gives "(case a [e:b -> 1] else 2)".
      const auto* p = std::get_if<Predicate>(&w.condition.kind);
      out += " [" + (p ? "p:" + sx(*p) : "e:" + sx(std::get<Expression>(w.condition.kind))) +
             " -> " + sx(w.result) + "]";
    }
    if (x->else_expr) out += " else " + sx(**x->else_expr);
    return out + ")";
  }
  return debug_text(e);
}

// Parses `RETURN <text>` and gives the first item's expression.
inline Expression parse_expr(std::string_view text) {
  CypherQuery q = parse_query("RETURN " + std::string(text));
  // The first clause must be a RETURN, as the pointer from as is used without a check. Further
  // items in the text are ignored.
  return q.clauses.at(0).as<Clause::Return>()->clause.items.at(0).expression;
}

// The message of the syntax error raised by parsing `text` (the whole text with excerpt).
inline std::string parse_error(std::string_view text) {
  // Catches EngineError alone; another exception type leaves the function and fails the calling
  // test.
  try {
    parse_query(text);
  } catch (const EngineError& e) {
    return e.message();
  }
  return "<no error>";
}

// The message up to the excerpt (the part before the first line feed).
inline std::string parse_error_head(std::string_view text) {
  std::string m = parse_error(text);
  // Without a line feed find gives npos, and substr then keeps the whole text, so "<no error>"
  // passes through unchanged.
  return m.substr(0, m.find('\n'));
}

}  // namespace tovlex::cypher::testing
