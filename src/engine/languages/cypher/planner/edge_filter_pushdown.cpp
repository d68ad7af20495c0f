/*
 * Moves conditions on a single relationship out of the WHERE right after a MATCH and into an edge
 * filter on that relationship's pattern element. The pass lists the relationships of the MATCH,
 * then for each one splits the condition into a part the filter can express and a rest, which is
 * handed on to the next relationship. Conditions are translated by recursion over the predicate
 * tree, where no value means "not expressible, leave it in the WHERE". A WHERE with nothing left
 * holds the marker condition true = true, and such clauses are erased at the end. The filters are
 * attached only once the whole condition has been split, because a rest that may fail cancels the
 * move.
 */
#include "engine/languages/cypher/planner/edge_filter_pushdown.h"

#include <algorithm>

#include "engine/languages/cypher/ast/comparison_swap.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/planner_names.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;
using F = EdgeFilterPredicate;

bool is_true_literal(const Expression& e) {
  const auto* l = e.as<E::Literal>();
  return l != nullptr && l->value.is_boolean() && l->value.as_bool();
}

// Gives the value of a literal or of a parameter found in params. The filter then holds that value
// itself, not the parameter's name. A parameter missing from params gives nothing, so its
// condition stays in the WHERE.
std::optional<Value> constant_operand_value(const Expression& e, const ParamMap& params) {
  if (const auto* l = e.as<E::Literal>()) return l->value;
  if (const auto* p = e.as<E::Parameter>()) {
    auto it = params.find(p->name);
    if (it != params.end()) return it->second;
  }
  return std::nullopt;
}

// A call of `name` whose only argument is the variable `rel`.
bool is_call_on(const Expression& e, std::string_view name, std::string_view rel) {
  const auto* call = e.as<E::FunctionCall>();
  if (call == nullptr || call->distinct || call->args.size() != 1) return false;
  const auto* v = call->args[0].as<E::Variable>();
  // Only the name in the call is normalised here, so `name` has to be passed in normalised form
  // already, as "startnode" is.
  return v != nullptr && v->name == rel && normalised_function_name(call->name) == name;
}

// A type name the type test can decide exactly. Text equality also takes a text written as a
// one-element list ('["A"]' equals 'A'), which a test of type keys would not; such a text keeps
// its condition in the WHERE.
std::optional<InternedKey> type_key_of(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view s = v.as_str();
  // The test for an empty text comes first because front and back need at least one character.
  if (!s.empty() && s.front() == '[' && s.back() == ']') return std::nullopt;
  return InternedKey::from_name(s);
}

// A regex match has no filter operator, so it gives nothing and the comparison is kept in the
// WHERE.
std::optional<F::Op> property_op(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::Equals: return F::Op::Eq;
    case ComparisonOp::NotEquals: return F::Op::Ne;
    case ComparisonOp::LessThan: return F::Op::Lt;
    case ComparisonOp::LessThanEq: return F::Op::Le;
    case ComparisonOp::GreaterThan: return F::Op::Gt;
    case ComparisonOp::GreaterThanEq: return F::Op::Ge;
    case ComparisonOp::RegexMatch: break;
  }
  return std::nullopt;
}

// x op y with x on the relationship's side.
std::optional<F> edge_predicate_from_comparison(const Expression& x, ComparisonOp op,
                                                const Expression& y, std::string_view rel,
                                                std::string_view peer, const ParamMap& params) {
  if (const auto* prop = x.as<E::PropertyAccess>(); prop != nullptr && prop->variable == rel) {
    std::optional<Value> v = constant_operand_value(y, params);
    std::optional<F::Op> fop = property_op(op);
    // A comparison with null is never true; left in the WHERE it says so itself.
    if (!v || v->is_null() || !fop) return std::nullopt;
    return F::Property{prop->property, *fop, std::move(*v)};
  }
  // With rel r, type(r) = 'A' becomes TypeIn{A} and type(r) <> 'A' becomes Not(TypeIn{A}). Other
  // operators on a type give nothing, and so does a value that is not a string, null included.
  if (is_call_on(x, "type", rel)) {
    std::optional<Value> v = constant_operand_value(y, params);
    if (!v) return std::nullopt;
    std::optional<InternedKey> key = type_key_of(*v);
    if (!key) return std::nullopt;
    if (op == ComparisonOp::Equals) return F::TypeIn{{*key}};
    if (op == ComparisonOp::NotEquals) return F::Not{F(F::TypeIn{{*key}})};
    return std::nullopt;
  }
  // Only equality with the peer variable is taken, since the filter has no way to name another
  // node. An empty peer means that neither neighbour has a variable, so there is nothing to
  // compare with.
  const bool start = is_call_on(x, "startnode", rel);
  if (start || is_call_on(x, "endnode", rel)) {
    const auto* v = y.as<E::Variable>();
    if (op != ComparisonOp::Equals || peer.empty() || v == nullptr || v->name != peer) {
      return std::nullopt;
    }
    if (start) return F::StartNodeIsPeer{};
    return F::EndNodeIsPeer{};
  }
  return std::nullopt;
}

// The sides are not tried in reverse as for comparisons, because text and pattern have different
// roles here. The pattern must be a non-empty constant string; otherwise the test stays in the
// WHERE.
std::optional<F> edge_predicate_from_string_test(const Expression& x, const Expression& y,
                                                 F::Op op, std::string_view rel,
                                                 const ParamMap& params) {
  const auto* prop = x.as<E::PropertyAccess>();
  if (prop == nullptr || prop->variable != rel) return std::nullopt;
  std::optional<Value> v = constant_operand_value(y, params);
  if (!v || !v->is_string() || v->as_str().empty()) return std::nullopt;
  return F::Property{prop->property, op, std::move(*v)};
}

// The type keys of a list of constant type names, if every one is a plain text.
std::optional<F> type_in(const std::vector<Value>& names) {
  F::TypeIn out;
  out.types.reserve(names.size());
  for (const Value& v : names) {
    std::optional<InternedKey> key = type_key_of(v);
    // One unsuitable name gives up the whole list: leaving just that name out would make the test
    // reject relationships the written list accepts.
    if (!key) return std::nullopt;
    out.types.push_back(*key);
  }
  return F(std::move(out));
}

}  // namespace

// Builds true = true, the marker for "no condition left". is_always_true_predicate looks for
// exactly this shape, so the two must change together.
Predicate always_true_predicate() {
  return P::Comparison{E(E::Literal{Value::boolean(true)}), ComparisonOp::Equals,
                       E(E::Literal{Value::boolean(true)})};
}

// Recognises the marker by its form alone and evaluates nothing; another condition that happens to
// hold for every row is not found.
bool is_always_true_predicate(const Predicate& p) {
  const auto* c = p.as<P::Comparison>();
  return c != nullptr && c->op == ComparisonOp::Equals && is_true_literal(c->left) &&
         is_true_literal(c->right);
}

// Joins two filters under one connective, flattening nested ones of the same kind; `Unit` is the
// connective's neutral constant (True for AND) and `Zero` the one that decides it (False for AND).
template <class Group, class Unit, class Zero>
EdgeFilterPredicate join_edge_predicates(EdgeFilterPredicate a, EdgeFilterPredicate b) {
  // The neutral constant vanishes: for AND, True joined with x is x, and for OR, False joined with
  // x is x.
  if (std::holds_alternative<Unit>(a.kind)) return b;
  if (std::holds_alternative<Unit>(b.kind)) return a;
  if (std::holds_alternative<Zero>(a.kind) || std::holds_alternative<Zero>(b.kind)) return Zero{};
  auto* la = std::get_if<Group>(&a.kind);
  auto* lb = std::get_if<Group>(&b.kind);
  if (la != nullptr && lb != nullptr) {
    // The order of the items is kept in each case: [p, q] joined with [r, s] gives [p, q, r, s],
    // and a single p joined with [q, r] goes to the front.
    for (F& item : lb->items) la->items.push_back(std::move(item));
    return a;
  }
  if (la != nullptr) {
    la->items.push_back(std::move(b));
    return a;
  }
  if (lb != nullptr) {
    lb->items.insert(lb->items.begin(), std::move(a));
    return b;
  }
  Group joined;
  joined.items.push_back(std::move(a));
  joined.items.push_back(std::move(b));
  return joined;
}

EdgeFilterPredicate and_edge_predicates(EdgeFilterPredicate a, EdgeFilterPredicate b) {
  return join_edge_predicates<F::And, F::True, F::False>(std::move(a), std::move(b));
}

// The constants trade places compared with AND: False is neutral and True decides the result.
EdgeFilterPredicate or_edge_predicates(EdgeFilterPredicate a, EdgeFilterPredicate b) {
  return join_edge_predicates<F::Or, F::False, F::True>(std::move(a), std::move(b));
}

// Translates a whole predicate or nothing, as the result has no room for a remainder.
// split_edge_predicate is the one that can take a condition apart.
std::optional<EdgeFilterPredicate> edge_predicate_from_predicate(const Predicate& p,
                                                                 std::string_view rel,
                                                                 std::string_view peer,
                                                                 const ParamMap& params) {
  if (const auto* c = p.as<P::Comparison>()) {
    if (auto e = edge_predicate_from_comparison(c->left, c->op, c->right, rel, peer, params)) return e;
    // The second try reads the comparison from the other side, so 5 < r.w is taken as r.w > 5. A
    // regex match has to leave before that, since its text and pattern cannot trade places.
    if (c->op == ComparisonOp::RegexMatch) return std::nullopt;
    return edge_predicate_from_comparison(c->right, swapped_comparison(c->op), c->left, rel, peer,
                                          params);
  }
  // split_edge_predicate takes outer ANDs apart itself, so from there this case is reached only
  // below an OR or NOT. Both sides must translate: for NOT (r.x = 1 AND n.y = 2), using r.x = 1
  // alone would reject rows that the condition accepts.
  if (const auto* a = p.as<P::And>()) {
    auto l = edge_predicate_from_predicate(*a->left, rel, peer, params);
    if (!l) return std::nullopt;
    auto r = edge_predicate_from_predicate(*a->right, rel, peer, params);
    if (!r) return std::nullopt;
    return and_edge_predicates(std::move(*l), std::move(*r));
  }
  // Half an OR cannot be pushed: for r.x = 1 OR n.y = 2, a filter on r.x = 1 would drop rows that
  // only the second half accepts.
  if (const auto* o = p.as<P::Or>()) {
    auto l = edge_predicate_from_predicate(*o->left, rel, peer, params);
    if (!l) return std::nullopt;
    auto r = edge_predicate_from_predicate(*o->right, rel, peer, params);
    if (!r) return std::nullopt;
    return or_edge_predicates(std::move(*l), std::move(*r));
  }
  if (const auto* n = p.as<P::Not>()) {
    auto inner = edge_predicate_from_predicate(*n->operand, rel, peer, params);
    if (!inner) return std::nullopt;
    return F::Not{std::move(*inner)};
  }
  if (const auto* in = p.as<P::In>()) {
    if (!is_call_on(in->expr, "type", rel)) return std::nullopt;
    std::vector<Value> names;
    for (const Expression& item : in->list) {
      const auto* l = item.as<E::Literal>();
      // Each item must be a string literal; unlike in a comparison, a parameter in the list is not
      // looked up and keeps the condition in the WHERE.
      if (l == nullptr || !l->value.is_string()) return std::nullopt;
      names.push_back(l->value);
    }
    return type_in(names);
  }
  if (const auto* in = p.as<P::InLiteralSet>()) {
    if (!is_call_on(in->expr, "type", rel)) return std::nullopt;
    return type_in(in->values.values());
  }
  if (const auto* s = p.as<P::StartsWith>()) {
    return edge_predicate_from_string_test(s->expr, s->pattern, F::Op::StartsWith, rel, params);
  }
  if (const auto* s = p.as<P::Contains>()) {
    return edge_predicate_from_string_test(s->expr, s->pattern, F::Op::Contains, rel, params);
  }
  if (const auto* s = p.as<P::EndsWith>()) {
    return edge_predicate_from_string_test(s->expr, s->pattern, F::Op::EndsWith, rel, params);
  }
  return std::nullopt;
}

// Consumes p and returns the pushed filter with the condition that remains; the two joined by AND
// stand for p. With rel r, r.w > 5 AND n.x = 1 gives the filter r.w > 5 and the rest n.x = 1.
std::pair<EdgeFilterPredicate, Predicate> split_edge_predicate(Predicate p, std::string_view rel,
                                                               std::string_view peer,
                                                               const ParamMap& params) {
  if (auto* a = p.as<P::And>()) {
    auto [left_pushed, left_rest] = split_edge_predicate(std::move(*a->left), rel, peer, params);
    auto [right_pushed, right_rest] = split_edge_predicate(std::move(*a->right), rel, peer, params);
    EdgeFilterPredicate pushed = and_edge_predicates(std::move(left_pushed), std::move(right_pushed));
    // Dropping a side that was pushed whole keeps the marker out of larger conditions. When both
    // sides were pushed the result is the bare marker, which the pass can recognise.
    if (is_always_true_predicate(left_rest)) return {std::move(pushed), std::move(right_rest)};
    if (is_always_true_predicate(right_rest)) return {std::move(pushed), std::move(left_rest)};
    return {std::move(pushed), P::And{std::move(left_rest), std::move(right_rest)}};
  }
  // The translation only reads p, so p is still whole and can be moved into the result below when
  // nothing was translated.
  if (auto e = edge_predicate_from_predicate(p, rel, peer, params)) {
    return {std::move(*e), always_true_predicate()};
  }
  return {F::True{}, std::move(p)};
}

// ---- the pass ---------------------------------------------------------------------------------

namespace {

// The names are copies, so a candidate does not depend on the pattern it was read from. An empty
// peer means that neither neighbouring node has a variable.
struct EdgeCandidate {
  std::string rel;
  std::string peer;
  EdgeAnchor anchor = EdgeAnchor::Source;
};

// Every fixed-length relationship with a variable between two node elements. Its peer is the
// node after it when that one has a variable, else the node before it; the anchor records which
// of the two that is, for the matcher that resolves the peer while it walks the relationship.
std::vector<EdgeCandidate> edge_candidates(const MatchClause& match) {
  std::vector<EdgeCandidate> out;
  for (const Pattern& pattern : match.patterns) {
    const auto& el = pattern.elements;
    // Looks at every run of three elements. In (a)-[r]->(b)-[s]->(c), the runs a r b and b s c
    // qualify, while r b s fails the null test below.
    for (std::size_t k = 2; k < el.size(); ++k) {
      const NodePattern* before = el[k - 2].node();
      const EdgePattern* edge = el[k - 1].edge();
      const NodePattern* after = el[k].node();
      if (before == nullptr || edge == nullptr || after == nullptr) continue;
      // The variable of a variable-length relationship stands for a list of relationships, so a
      // condition on it is not one that a single relationship can answer.
      if (edge->var_length || !edge->variable) continue;
      EdgeCandidate c{*edge->variable, std::string(), EdgeAnchor::Source};
      // Only one neighbour can be the peer. In (a)-[r]->(b) it is b, so endNode(r) = b can be
      // pushed, while startNode(r) = a stays in the WHERE.
      if (after->variable) {
        c.peer = *after->variable;
        c.anchor = EdgeAnchor::Target;
      } else if (before->variable) {
        c.peer = *before->variable;
      }
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace

void extract_pushable_rel_predicates(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  // Writing the bound as i + 1 < size also covers an empty clause list, where size - 1 would wrap
  // around.
  for (std::size_t i = 0; i + 1 < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    if (!clauses[i].is<Clause::Match>() || !clauses[i + 1].is<Clause::Where>()) continue;
    // This reference points into the clause list, so no clause may be added or removed inside the
    // loop; the erasing waits until after it.
    Predicate& place = clauses[i + 1].as<Clause::Where>()->clause.predicate;
    // A full copy, because splitting takes the condition apart and the move may have to be undone.
    const Predicate written = place;
    Predicate rest = std::exchange(place, always_true_predicate());
    auto* match = clauses[i].as<Clause::Match>();
    TOVLEX_CHECK(match != nullptr, "internal error: entered unreachable code: checked above");

    struct Record {
      EdgeCandidate candidate;
      EdgeFilterPredicate predicate;
    };
    std::vector<Record> records;
    for (EdgeCandidate& c : edge_candidates(match->clause)) {
      // Each relationship takes its share from what earlier ones left. For r.x = 1 AND s.y = 2 AND
      // a.z = 3, r takes the first part, s the second, and a.z = 3 remains.
      auto [pushed, remaining] = split_edge_predicate(std::move(rest), c.rel, c.peer, ctx.params);
      rest = std::move(remaining);
      if (!std::holds_alternative<EdgeFilterPredicate::True>(pushed.kind)) {
        records.push_back({std::move(c), std::move(pushed)});
      }
    }
    // What stays is evaluated only on the relationships the filters let through, so it must
    // not be able to fail.
    if (!records.empty() && !is_always_true_predicate(rest) && predicate_may_fail(rest)) {
      // The pattern has not been touched yet, so forgetting the records and restoring the copy
      // undoes everything. Keeping just some of the filters would still hide rows from the part
      // that may fail.
      records.clear();
      rest = written;
    }
    if (!records.empty()) {
      for (Pattern& pattern : match->clause.patterns) {
        for (PatternElement& e : pattern.elements) {
          EdgePattern* edge = e.edge();
          if (edge == nullptr || !edge->variable) continue;
          auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) {
            return r.candidate.rel == *edge->variable;
          });
          if (it == records.end()) continue;
          if (!edge->edge_filter) {
            // The predicate is copied from the record, which stays whole in case another element
            // carries the same variable.
            edge->edge_filter = RelEdgeFilter{it->predicate, it->candidate.anchor};
          } else {
            // A filter already on the element is kept and joined by AND, so its conditions go on
            // applying.
            edge->edge_filter->predicate =
                and_edge_predicates(std::move(edge->edge_filter->predicate), it->predicate);
          }
        }
      }
    }
    // Needed even when nothing was pushed: the WHERE has held the marker since the exchange above,
    // and would be erased below with its condition lost.
    place = std::move(rest);
  }
  // Goes over all clauses, so a WHERE that is just the marker is removed wherever it stands, not
  // only after a MATCH.
  std::erase_if(clauses, [](const Clause& c) {
    const auto* w = c.as<Clause::Where>();
    return w != nullptr && is_always_true_predicate(w->clause.predicate);
  });
}

}  // namespace tovlex::cypher
