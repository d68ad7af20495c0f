// Cheaper operand first in every AND and OR of a MATCH or WHERE condition, so that evaluation
// that stops once the answer is known spends as little as it can. The cost is a static guess from
// the tree alone: constant weights per kind and a table of weights for known functions.
#include "engine/languages/cypher/planner/predicate_cost.h"

#include <string_view>

#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/planner_names.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

std::uint32_t function_weight(std::string_view raw) {
  const std::string name = normalised_function_name(raw);
  struct Weight {
    std::uint32_t weight;
    std::initializer_list<std::string_view> names;
  };
  static const Weight kWeights[] = {
      {2, {"id", "abs", "size", "type", "ceil", "sqrt", "sign", "floor", "round", "length",
           "tofloat", "ceiling", "latitude", "tostring", "longitude", "tointeger", "toboolean"}},
      {3, {"trim", "point", "ltrim", "rtrim", "tolower", "toupper"}},
      {10, {"distance"}},
      {20, {"norm"}},
      {30, {"centroid"}},
      {40, {"dot", "area", "cosine", "perimeter"}},
      {50, {"contains"}},
      {60, {"intersects"}},
      {200, {"vector_score"}},
  };
  for (const Weight& w : kWeights) {
    for (std::string_view n : w.names) {
      if (n == name) return w.weight;
    }
  }
  return 5;
}

std::uint32_t expression_cost_from(const Expression& e, std::uint32_t base) {
  return std::visit(
      [&](const auto& k) -> std::uint32_t {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, E::Variable> || std::is_same_v<K, E::Literal> ||
                      std::is_same_v<K, E::Star> || std::is_same_v<K, E::Parameter>) {
          return base;
        } else if constexpr (std::is_same_v<K, E::PropertyAccess>) {
          return base + 1;
        } else if constexpr (std::is_same_v<K, E::PredicateExpr>) {
          return base + 2;
        } else if constexpr (std::is_same_v<K, E::Add> || std::is_same_v<K, E::Subtract> ||
                             std::is_same_v<K, E::Multiply> || std::is_same_v<K, E::Divide> ||
                             std::is_same_v<K, E::Modulo>) {
          return base + expression_cost(*k.left) + expression_cost(*k.right);
        } else if constexpr (std::is_same_v<K, E::Negate>) {
          return expression_cost_from(*k.operand, base + 1);
        } else if constexpr (std::is_same_v<K, E::ExprPropertyAccess>) {
          return expression_cost_from(*k.expr, base + 1);
        } else if constexpr (std::is_same_v<K, E::IndexAccess>) {
          return expression_cost_from(*k.index, base + 1 + expression_cost(*k.expr));
        } else if constexpr (std::is_same_v<K, E::ListLiteral>) {
          std::uint32_t sum = base;
          for (const Expression& item : k.items) sum += expression_cost(item);
          return sum;
        } else if constexpr (std::is_same_v<K, E::ListSlice>) {
          return base + expression_cost(*k.expr) + (k.start ? expression_cost(**k.start) : 0) +
                 (k.end ? expression_cost(**k.end) : 0);
        } else if constexpr (std::is_same_v<K, E::Case>) {
          std::uint32_t sum = base - 1;
          for (const CaseWhen& w : k.when_clauses) sum += expression_cost(w.result) + 2;
          if (k.else_expr) sum += expression_cost(**k.else_expr);
          return sum;
        } else if constexpr (std::is_same_v<K, E::FunctionCall>) {
          std::uint32_t sum = base - 1 + function_weight(k.name);
          for (const Expression& a : k.args) sum += expression_cost(a);
          return sum;
        } else {
          return base + 4;
        }
      },
      e.kind);
}

}  // namespace

std::uint32_t expression_cost(const Expression& e) { return expression_cost_from(e, 1); }

std::uint32_t predicate_cost(const Predicate& p) {
  std::uint32_t nots = 0;
  const Predicate* q = &p;
  while (const auto* n = q->as<P::Not>()) {
    ++nots;
    q = &*n->operand;
  }
  const std::uint32_t own = std::visit(
      [](const auto& k) -> std::uint32_t {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, P::Comparison>) {
          return 1 + expression_cost(k.left) + expression_cost(k.right);
        } else if constexpr (std::is_same_v<K, P::And> || std::is_same_v<K, P::Or> ||
                             std::is_same_v<K, P::Xor>) {
          return predicate_cost(*k.left) + predicate_cost(*k.right);
        } else if constexpr (std::is_same_v<K, P::IsNull> || std::is_same_v<K, P::IsNotNull>) {
          return 2;
        } else if constexpr (std::is_same_v<K, P::In>) {
          return 3 + static_cast<std::uint32_t>(k.list.size());
        } else if constexpr (std::is_same_v<K, P::InLiteralSet>) {
          return k.values.values().size() <= 16 ? 2 : 3;
        } else if constexpr (std::is_same_v<K, P::StartsWith> || std::is_same_v<K, P::EndsWith> ||
                             std::is_same_v<K, P::Contains>) {
          return 5;
        } else if constexpr (std::is_same_v<K, P::Exists>) {
          return 100;
        } else if constexpr (std::is_same_v<K, P::InExpression>) {
          return 10;
        } else if constexpr (std::is_same_v<K, P::LabelCheck>) {
          return 1;
        } else {
          static_assert(std::is_same_v<K, P::Not>);
          return 0;  // looked through above
        }
      },
      q->kind);
  return nots + own;
}

namespace {

// A condition reordered, with its cost and whether it may fail, learned from its operands on the
// way up: asked of each operand again at every level, a long chain of ANDs took time in the
// square of its length.
struct Reordered {
  Predicate predicate;
  std::uint32_t cost = 0;
  bool may_fail = false;
};

Reordered reordered(const Predicate& p) {
  const auto both = [](const Predicate& left, const Predicate& right, auto make, bool may_swap) {
    Reordered l = reordered(left);
    Reordered r = reordered(right);
    const std::uint32_t cost = l.cost + r.cost;
    const bool may_fail = l.may_fail || r.may_fail;
    // Cheaper right operand, and neither can fail: evaluation stops at the first operand that
    // decides, so swapping a failing one would change whether the statement fails.
    if (may_swap && r.cost < l.cost && !may_fail) {
      return Reordered{make(std::move(r.predicate), std::move(l.predicate)), cost, may_fail};
    }
    return Reordered{make(std::move(l.predicate), std::move(r.predicate)), cost, may_fail};
  };
  if (const auto* a = p.as<P::And>()) {
    return both(*a->left, *a->right, [](Predicate x, Predicate y) { return P(P::And{std::move(x), std::move(y)}); },
                true);
  }
  if (const auto* o = p.as<P::Or>()) {
    return both(*o->left, *o->right, [](Predicate x, Predicate y) { return P(P::Or{std::move(x), std::move(y)}); },
                true);
  }
  if (const auto* x = p.as<P::Xor>()) {
    return both(*x->left, *x->right, [](Predicate a, Predicate b) { return P(P::Xor{std::move(a), std::move(b)}); },
                false);
  }
  if (const auto* n = p.as<P::Not>()) {
    Reordered inner = reordered(*n->operand);
    return Reordered{P(P::Not{std::move(inner.predicate)}), inner.cost + 1, inner.may_fail};
  }
  return Reordered{p, predicate_cost(p), predicate_may_fail(p)};
}

}  // namespace

Predicate reorder_predicate(const Predicate& p) { return reordered(p).predicate; }

void reorder_predicates_by_cost(CypherQuery& q, const PassContext&) {
  for (Clause& c : q.clauses) {
    MatchClause* m = nullptr;
    if (auto* x = c.as<Clause::Match>()) m = &x->clause;
    if (auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
    if (m != nullptr && m->where_clause) {
      m->where_clause->predicate = reorder_predicate(m->where_clause->predicate);
    } else if (auto* w = c.as<Clause::Where>()) {
      w->clause.predicate = reorder_predicate(w->clause.predicate);
    }
  }
}

}  // namespace tovlex::cypher
