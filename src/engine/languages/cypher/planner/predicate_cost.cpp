// Cheaper operand first in every AND and OR of a MATCH or WHERE condition, so that evaluation
// that stops once the answer is known spends as little as it can. The cost is a static guess from
// the tree alone: constant weights per kind and a table of weights for known functions.
#include "engine/languages/cypher/planner/predicate_cost.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/planner_names.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// Table names must be spelt as normalised_function_name returns them; an entry that differs never
// matches, and its function falls to the default of 5, just above the string functions.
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

// `base` holds the cost gathered so far plus 1 for this node, which lets one-operand kinds pass it
// down instead of adding on return. For a.x + 1 the sum is 1 for the node, 2 for the property and
// 1 for the literal, so 4.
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
          // The indexed expression is costed into the base and the index finishes the sum: v[0]
          // costs 1 + 1 + 1 = 3.
          return expression_cost_from(*k.index, base + 1 + expression_cost(*k.expr));
        } else if constexpr (std::is_same_v<K, E::ListLiteral>) {
          std::uint32_t sum = base;
          for (const Expression& item : k.items) sum += expression_cost(item);
          return sum;
        } else if constexpr (std::is_same_v<K, E::ListSlice>) {
          return base + expression_cost(*k.expr) + (k.start ? expression_cost(**k.start) : 0) +
                 (k.end ? expression_cost(**k.end) : 0);
        } else if constexpr (std::is_same_v<K, E::Case>) {
          // The node's own 1 is taken off again; this cannot wrap, as base starts at 1 and only
          // grows. Each branch adds a flat 2 besides its result, so one branch and an ELSE, both
          // literals, cost 0 + 3 + 1 = 4.
          std::uint32_t sum = base - 1;
          for (const CaseWhen& w : k.when_clauses) sum += expression_cost(w.result) + 2;
          if (k.else_expr) sum += expression_cost(**k.else_expr);
          return sum;
        } else if constexpr (std::is_same_v<K, E::FunctionCall>) {
          // The function's weight replaces the node's own 1: size(a.x) costs 2 + 2 = 4.
          std::uint32_t sum = base - 1 + function_weight(k.name);
          for (const Expression& a : k.args) sum += expression_cost(a);
          return sum;
        } else {
          // Any other kind gets a flat amount, and what is nested inside it is not walked.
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
  // Leading NOTs are peeled off in a loop and cost 1 each: NOT NOT a.x = 1 costs 2 + (1 + 2 + 1) =
  // 6.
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
          // Connectives add nothing of their own, so a condition's cost does not depend on the
          // order of its operands.
          return predicate_cost(*k.left) + predicate_cost(*k.right);
        } else if constexpr (std::is_same_v<K, P::IsNull> || std::is_same_v<K, P::IsNotNull>) {
          return 2;
        } else if constexpr (std::is_same_v<K, P::In>) {
          // Grows with the length of the list, whatever its items are: five items cost 8.
          return 3 + static_cast<std::uint32_t>(k.list.size());
        } else if constexpr (std::is_same_v<K, P::InLiteralSet>) {
          // Nearly flat, unlike the list form above: 16 values cost 2 and a thousand cost 3.
          return k.values.values().size() <= 16 ? 2 : 3;
        } else if constexpr (std::is_same_v<K, P::StartsWith> || std::is_same_v<K, P::EndsWith> ||
                             std::is_same_v<K, P::Contains>) {
          return 5;
        } else if constexpr (std::is_same_v<K, P::Exists>) {
          // Places the test behind plain comparisons, yet ahead of one that calls vector_score,
          // whose weight alone is 200.
          return 100;
        } else if constexpr (std::is_same_v<K, P::InExpression>) {
          return 10;
        } else if constexpr (std::is_same_v<K, P::LabelCheck>) {
          return 1;
        } else {
          // A new kind of predicate fails to compile here until it is given a cost above.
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
  // Equals predicate_cost of `predicate`. The sums in reordered repeat the rules of that function,
  // so a change to the cost of a connective or NOT must be made in both.
  std::uint32_t cost = 0;
  bool may_fail = false;
};

// Null for a condition that is no connective, which ends the walk down. The operand of a NOT
// counts as its left side, so that a NOT within a long chain does not start a recursion.
const Predicate* left_operand(const Predicate& p) {
  if (const auto* a = p.as<P::And>()) return &*a->left;
  if (const auto* o = p.as<P::Or>()) return &*o->left;
  if (const auto* x = p.as<P::Xor>()) return &*x->left;
  if (const auto* n = p.as<P::Not>()) return &*n->operand;
  return nullptr;
}

// A long chain of ANDs is deep on its left: that side is walked down in a loop and built back
// up, only right operands by recursion.
Reordered reordered(const Predicate& p) {
  std::vector<const Predicate*> spine;
  const Predicate* q = &p;
  while (const Predicate* next = left_operand(*q)) {
    spine.push_back(q);
    q = next;
  }
  // The leaf at the bottom left is the only operand here whose cost and fallibility are computed
  // by walking it; the levels above combine what they are given.
  Reordered acc{*q, predicate_cost(*q), predicate_may_fail(*q)};
  // The spine was filled from the outermost node inwards, so it is read backwards to rebuild the
  // innermost first.
  for (std::size_t i = spine.size(); i-- > 0;) {
    const Predicate& node = *spine[i];
    if (node.is<P::Not>()) {
      acc = Reordered{P(P::Not{std::move(acc.predicate)}), acc.cost + 1, acc.may_fail};
      continue;
    }
    const auto* a = node.as<P::And>();
    const auto* o = node.as<P::Or>();
    const auto* x = node.as<P::Xor>();
    // Only the four connectives enter the spine and NOT was handled above, so when `a` and `o` are
    // both null, `x` is not.
    Reordered r = reordered(a != nullptr ? *a->right : o != nullptr ? *o->right : *x->right);
    const std::uint32_t cost = acc.cost + r.cost;
    // Once an operand may fail, every level above it keeps its written order, while operands
    // beside it that cannot fail are still reordered within themselves.
    const bool may_fail = acc.may_fail || r.may_fail;
    // Cheaper right operand, and neither can fail: evaluation stops at the first operand that
    // decides, so swapping a failing one would change whether the statement fails.
    const bool swap = x == nullptr && r.cost < acc.cost && !may_fail;
    // The left side is weighed as a whole. With infallible operands A, B and C costing 5, 4 and 2,
    // A AND B AND C first becomes B AND A at 9, then C AND (B AND A) at 11.
    Predicate first = swap ? std::move(r.predicate) : std::move(acc.predicate);
    Predicate second = swap ? std::move(acc.predicate) : std::move(r.predicate);
    if (a != nullptr) {
      acc = Reordered{P(P::And{std::move(first), std::move(second)}), cost, may_fail};
    } else if (o != nullptr) {
      acc = Reordered{P(P::Or{std::move(first), std::move(second)}), cost, may_fail};
    } else {
      acc = Reordered{P(P::Xor{std::move(first), std::move(second)}), cost, may_fail};
    }
  }
  return acc;
}

}  // namespace

Predicate reorder_predicate(const Predicate& p) { return reordered(p).predicate; }

void reorder_predicates_by_cost(CypherQuery& q, const PassContext& ctx) {
  std::uint64_t step = 0;
  for (Clause& c : q.clauses) {
    // This may throw part-way through. Each condition is replaced whole by an equivalent one, so
    // the query still means the same with only its first clauses reordered.
    ctx.limits.check_at(step++);
    MatchClause* m = nullptr;
    if (auto* x = c.as<Clause::Match>()) m = &x->clause;
    if (auto* x = c.as<Clause::OptionalMatch>()) m = &x->clause;
    // A condition may sit inside the MATCH or stand as a clause of its own, and both are handled.
    // A MATCH without one falls through to the second test, which it fails, and stays as it is.
    if (m != nullptr && m->where_clause) {
      m->where_clause->predicate = reorder_predicate(m->where_clause->predicate);
    } else if (auto* w = c.as<Clause::Where>()) {
      w->clause.predicate = reorder_predicate(w->clause.predicate);
    }
  }
}

}  // namespace tovlex::cypher
