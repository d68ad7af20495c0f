#include "engine/languages/cypher/executor/expression/constant_folding.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/ast/membership_set.h"
#include "engine/languages/cypher/parser/tokenizer.h"
#include "engine/util/error.h"
#include "engine/util/stack.h"

namespace tovlex::cypher {

namespace {

// Functions whose every call must draw anew.
bool is_random_function(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "rand" || lower == "random" || lower == "randomuuid";
}

template <class Binary>
bool binary_independent(const Binary& b) {
  return is_row_independent(*b.left) && is_row_independent(*b.right);
}

// The value of a row-independent expression, or nothing when it fails to evaluate.
std::optional<Value> try_evaluate(const CypherExecutor& exec, const Expression& e) {
  try {
    return exec.evaluate_expression(e, ResultRow());
  } catch (const EngineError&) {
    // Left in the tree: the failure is raised per row, only if a row ever evaluates it.
    return std::nullopt;
  }
}

// An expression and its folded form are walked once together. fold_node returns nothing for a
// row-independent expression (is_row_independent), which is left for the nearest ancestor that is
// not to evaluate whole, once; so a deep expression is judged in one walk rather than once per
// level, and only the parts that change are copied.
std::optional<Expression> fold_node(const CypherExecutor& exec, const Expression& e);

// The folded form of a row-independent expression: the literal of its value, or the expression
// as written when it fails to evaluate (the failure is raised per row, if a row evaluates it).
Expression evaluated_or_written(const CypherExecutor& exec, const Expression& e) {
  if (e.is<Expression::Literal>()) return e;
  if (std::optional<Value> v = try_evaluate(exec, e)) return Expression::Literal{std::move(*v)};
  return e;
}

Expression fold_expression(const CypherExecutor& exec, const Expression& e) {
  std::optional<Expression> folded = ensure_stack([&]() { return fold_node(exec, e); });
  return folded ? std::move(*folded) : evaluated_or_written(exec, e);
}

// The children of an expression that is row-independent when they all are: each folded, and
// whether they all are (then nothing is built).
struct FoldedChildren {
  std::vector<std::optional<Expression>> folded;
  bool all_independent = true;

  FoldedChildren(const CypherExecutor& exec, std::initializer_list<const Expression*> children) {
    folded.reserve(children.size());
    for (const Expression* c : children) add(exec, *c);
  }
  FoldedChildren(const CypherExecutor& exec, const std::vector<Expression>& children) {
    folded.reserve(children.size());
    for (const Expression& c : children) add(exec, c);
  }
  void add(const CypherExecutor& exec, const Expression& c) {
    folded.push_back(ensure_stack([&]() { return fold_node(exec, c); }));
    all_independent = all_independent && !folded.back().has_value();
  }
  // The folded form of child `i`, written as `original`.
  Expression take(const CypherExecutor& exec, std::size_t i, const Expression& original) {
    return folded[i] ? std::move(*folded[i]) : evaluated_or_written(exec, original);
  }
  std::vector<Expression> take_all(const CypherExecutor& exec, const std::vector<Expression>& originals) {
    std::vector<Expression> out;
    out.reserve(originals.size());
    for (std::size_t i = 0; i < originals.size(); ++i) out.push_back(take(exec, i, originals[i]));
    return out;
  }
};

template <class Binary>
std::optional<Expression> fold_binary(const CypherExecutor& exec, const Binary& b) {
  FoldedChildren children(exec, {&*b.left, &*b.right});
  if (children.all_independent) return std::nullopt;
  Expression left = children.take(exec, 0, *b.left);
  return Expression(Binary{std::move(left), children.take(exec, 1, *b.right)});
}

// The expression with its children folded.
std::optional<Expression> fold_node(const CypherExecutor& exec, const Expression& e) {
  using E = Expression;
  if (e.is<E::Literal>() || e.is<E::Parameter>()) return std::nullopt;
  if (const auto* f = e.as<E::FunctionCall>()) {
    FoldedChildren args(exec, f->args);
    if (args.all_independent && !is_aggregate_function_name(f->name) && !is_random_function(f->name)) {
      return std::nullopt;
    }
    return E(E::FunctionCall{f->name, args.take_all(exec, f->args), f->distinct});
  }
  if (const auto* b = e.as<E::Add>()) return fold_binary(exec, *b);
  if (const auto* b = e.as<E::Subtract>()) return fold_binary(exec, *b);
  if (const auto* b = e.as<E::Multiply>()) return fold_binary(exec, *b);
  if (const auto* b = e.as<E::Divide>()) return fold_binary(exec, *b);
  if (const auto* b = e.as<E::Modulo>()) return fold_binary(exec, *b);
  if (const auto* b = e.as<E::Concat>()) return fold_binary(exec, *b);
  if (const auto* n = e.as<E::Negate>()) {
    FoldedChildren operand(exec, {&*n->operand});
    if (operand.all_independent) return std::nullopt;
    return E(E::Negate{operand.take(exec, 0, *n->operand)});
  }
  if (const auto* l = e.as<E::ListLiteral>()) {
    FoldedChildren items(exec, l->items);
    if (items.all_independent) return std::nullopt;
    return E(E::ListLiteral{items.take_all(exec, l->items)});
  }
  if (const auto* n = e.as<E::IsNull>()) return E(E::IsNull{fold_constant_expression(exec, *n->operand)});
  if (const auto* n = e.as<E::IsNotNull>()) {
    return E(E::IsNotNull{fold_constant_expression(exec, *n->operand)});
  }
  if (const auto* ix = e.as<E::IndexAccess>()) {
    return E(E::IndexAccess{fold_constant_expression(exec, *ix->expr),
                            fold_constant_expression(exec, *ix->index)});
  }
  if (const auto* s = e.as<E::ListSlice>()) {
    E::ListSlice out{fold_constant_expression(exec, *s->expr), std::nullopt, std::nullopt};
    if (s->start) out.start = fold_boxed_expression(exec, *s->start);
    if (s->end) out.end = fold_boxed_expression(exec, *s->end);
    return E(std::move(out));
  }
  if (const auto* p = e.as<E::ExprPropertyAccess>()) {
    return E(E::ExprPropertyAccess{fold_constant_expression(exec, *p->expr), p->property});
  }
  if (const auto* p = e.as<E::PredicateExpr>()) {
    std::optional<Predicate> folded = fold_constant_predicate(exec, *p->predicate);
    TOVLEX_CHECK(folded.has_value(), "folding dropped a predicate");
    return E(E::PredicateExpr{std::move(*folded)});
  }
  // Property access, variables, the star, CASE, comprehensions, map literals and projections,
  // quantifiers, reduce, window functions and COUNT subqueries are kept as written.
  return e;
}

Predicate fold_predicate(const CypherExecutor& exec, const Predicate& p);

Box<Predicate> fold_boxed_predicate(const CypherExecutor& exec, const Box<Predicate>& p) {
  return ensure_stack([&]() -> Box<Predicate> { return Box<Predicate>(fold_predicate(exec, *p)); });
}

Predicate fold_predicate(const CypherExecutor& exec, const Predicate& p) {
  using P = Predicate;
  auto fold = [&](const Expression& e) { return fold_constant_expression(exec, e); };
  if (const auto* c = p.as<P::Comparison>()) return P::Comparison{fold(c->left), c->op, fold(c->right)};
  if (const auto* a = p.as<P::And>()) {
    return P::And{fold_boxed_predicate(exec, a->left), fold_boxed_predicate(exec, a->right)};
  }
  if (const auto* o = p.as<P::Or>()) {
    return P::Or{fold_boxed_predicate(exec, o->left), fold_boxed_predicate(exec, o->right)};
  }
  if (const auto* x = p.as<P::Xor>()) {
    return P::Xor{fold_boxed_predicate(exec, x->left), fold_boxed_predicate(exec, x->right)};
  }
  if (const auto* n = p.as<P::Not>()) return P::Not{fold_boxed_predicate(exec, n->operand)};
  if (const auto* n = p.as<P::IsNull>()) return P::IsNull{fold(n->expr)};
  if (const auto* n = p.as<P::IsNotNull>()) return P::IsNotNull{fold(n->expr)};
  if (const auto* s = p.as<P::StartsWith>()) return P::StartsWith{fold(s->expr), fold(s->pattern)};
  if (const auto* s = p.as<P::EndsWith>()) return P::EndsWith{fold(s->expr), fold(s->pattern)};
  if (const auto* s = p.as<P::Contains>()) return P::Contains{fold(s->expr), fold(s->pattern)};
  if (const auto* in = p.as<P::In>()) {
    Expression probe = fold(in->expr);
    std::vector<Expression> items;
    items.reserve(in->list.size());
    bool all_literal = true;
    for (const Expression& item : in->list) {
      items.push_back(fold(item));
      all_literal = all_literal && items.back().is<Expression::Literal>();
    }
    if (!all_literal) return P::In{std::move(probe), std::move(items)};
    std::vector<Value> values;
    values.reserve(items.size());
    for (const Expression& item : items) values.push_back(item.as<Expression::Literal>()->value);
    return P::InLiteralSet{std::move(probe), MembershipSet::from_values(std::move(values))};
  }
  if (const auto* in = p.as<P::InExpression>()) {
    Expression probe = fold(in->expr);
    Expression list = fold(in->list_expr);
    const auto* lit = list.as<Expression::Literal>();
    if (lit != nullptr && lit->value.is_list()) {
      return P::InLiteralSet{std::move(probe),
                             MembershipSet::from_values(lit->value.as_list().to_vector())};
    }
    return P::InExpression{std::move(probe), std::move(list)};
  }
  // Literal sets, EXISTS subqueries and label checks hold nothing to fold.
  return p;
}

}  // namespace

bool is_row_independent(const Expression& e) {
  return ensure_stack([&]() -> bool {
    using E = Expression;
    if (e.is<E::Literal>() || e.is<E::Parameter>()) return true;
    if (const auto* b = e.as<E::Add>()) return binary_independent(*b);
    if (const auto* b = e.as<E::Subtract>()) return binary_independent(*b);
    if (const auto* b = e.as<E::Multiply>()) return binary_independent(*b);
    if (const auto* b = e.as<E::Divide>()) return binary_independent(*b);
    if (const auto* b = e.as<E::Modulo>()) return binary_independent(*b);
    if (const auto* b = e.as<E::Concat>()) return binary_independent(*b);
    if (const auto* n = e.as<E::Negate>()) return is_row_independent(*n->operand);
    if (const auto* l = e.as<E::ListLiteral>()) {
      for (const Expression& item : l->items) {
        if (!is_row_independent(item)) return false;
      }
      return true;
    }
    if (const auto* f = e.as<E::FunctionCall>()) {
      if (is_aggregate_function_name(f->name) || is_random_function(f->name)) return false;
      for (const Expression& arg : f->args) {
        if (!is_row_independent(arg)) return false;
      }
      return true;
    }
    return false;
  });
}

Box<Expression> fold_boxed_expression(const CypherExecutor& exec, const Box<Expression>& e) {
  return Box<Expression>(fold_constant_expression(exec, *e));
}

Expression fold_constant_expression(const CypherExecutor& exec, const Expression& expr) {
  return ensure_stack([&]() -> Expression { return fold_expression(exec, expr); });
}

std::optional<Predicate> fold_constant_predicate(const CypherExecutor& exec, const Predicate& pred) {
  // Conditions are never decided at fold time, so a folded condition always remains.
  return ensure_stack([&]() -> Predicate { return fold_predicate(exec, pred); });
}

}  // namespace tovlex::cypher
