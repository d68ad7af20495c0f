#include "engine/languages/cypher/planner/where_pushdown.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "engine/languages/cypher/ast/comparison_swap.h"
#include "engine/languages/cypher/ast/conjuncts.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/planner_names.h"
#include "engine/languages/cypher/planner/where_hoisting.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// What a (variable, property) pair has received so far.
struct ClaimState {
  bool equality = false;
  bool has_lower = false;
  bool has_upper = false;
};
using ClaimMap = std::map<std::pair<std::string, std::string>, ClaimState>;

// The scope of one extraction.
struct ExtractionScope {
  const std::vector<std::string>& current;
  const NameSet& earlier_nodes;
  const NameSet& earlier_scalars;
  const ParamMap& params;
};

bool is_current(const ExtractionScope& s, const std::string& name) {
  return std::find(s.current.begin(), s.current.end(), name) != s.current.end();
}

const E::PropertyAccess* current_property(const ExtractionScope& s, const Expression& e) {
  const auto* p = e.as<E::PropertyAccess>();
  return p != nullptr && is_current(s, p->variable) ? p : nullptr;
}

std::optional<Value> literal_value(const Expression& e) {
  if (const auto* l = e.as<E::Literal>()) return l->value;
  // A negative number is written as the negation of its literal. (Zero stays as written: -0.0
  // and 0.0 are equal but not the same value.)
  if (const auto* n = e.as<E::Negate>()) {
    const auto* l = n->operand->as<E::Literal>();
    if (l == nullptr) return std::nullopt;
    const Value& v = l->value;
    if (v.is_int64() && v.as_int64() != 0 && v.as_int64() != std::numeric_limits<std::int64_t>::min()) {
      return Value::int64(-v.as_int64());
    }
    if (v.is_float64() && v.as_float64() != 0.0 && !std::isnan(v.as_float64())) {
      return Value::float64(-v.as_float64());
    }
  }
  return std::nullopt;
}

std::optional<Value> bound_parameter_value(const ExtractionScope& s, const Expression& e) {
  const auto* p = e.as<E::Parameter>();
  if (p == nullptr) return std::nullopt;
  auto it = s.params.find(p->name);
  if (it == s.params.end()) return std::nullopt;
  return it->second;
}

std::optional<Value> constant_value(const ExtractionScope& s, const Expression& e) {
  if (auto v = literal_value(e)) return v;
  return bound_parameter_value(s, e);
}

// The first claim on a pair wins; later equality-like conditions on it stay in the WHERE.
bool claim_equality_key(ClaimMap& claims, const std::string& variable, const std::string& property) {
  auto [it, inserted] = claims.try_emplace({variable, property});
  if (!inserted) return false;
  it->second.equality = true;
  return true;
}

bool is_lower_bound(ComparisonOp op) {
  return op == ComparisonOp::GreaterThan || op == ComparisonOp::GreaterThanEq;
}

bool claim_range(ClaimMap& claims, const std::string& variable, const std::string& property,
                 ComparisonOp op) {
  const bool lower = is_lower_bound(op);
  auto [it, inserted] = claims.try_emplace({variable, property});
  ClaimState& state = it->second;
  if (!inserted) {
    if (state.equality) return false;
    if (lower ? state.has_lower : state.has_upper) return false;
  }
  (lower ? state.has_lower : state.has_upper) = true;
  return true;
}

// id(x) with x a current node variable: the variable.
const std::string* id_call_variable(const ExtractionScope& s, const Expression& e) {
  const auto* call = e.as<E::FunctionCall>();
  if (call == nullptr || call->distinct || call->args.empty()) return nullptr;
  if (normalised_function_name(call->name) != "id") return nullptr;
  const auto* v = call->args[0].as<E::Variable>();
  return v != nullptr && is_current(s, v->name) ? &v->name : nullptr;
}

struct Extractor {
  const ExtractionScope& scope;
  PushdownExtraction& out;
  ClaimMap& claims;

  // The residual of one conjunct: a copy of it when it stays, nothing when it was pushed.
  std::optional<Predicate> walk(const Predicate& p) {
    if (const auto* a = p.as<P::And>()) {
      std::optional<Predicate> left = walk(*a->left);
      std::optional<Predicate> right = walk(*a->right);
      if (left && right) return Predicate(P::And{std::move(*left), std::move(*right)});
      if (left) return left;
      return right;
    }
    if (const auto* c = p.as<P::Comparison>()) return comparison(p, *c);
    if (const auto* in = p.as<P::In>()) return in_list(p, *in);
    if (const auto* in = p.as<P::InExpression>()) return in_expression(p, *in);
    if (const auto* t = p.as<P::StartsWith>()) return string_match(p, t->expr, t->pattern, PushedStringKind::StartsWith);
    if (const auto* t = p.as<P::EndsWith>()) return string_match(p, t->expr, t->pattern, PushedStringKind::EndsWith);
    if (const auto* t = p.as<P::Contains>()) return string_match(p, t->expr, t->pattern, PushedStringKind::Contains);
    // OR, XOR, NOT and the rest decide over several conditions or over null: the pattern's
    // matchers are two-valued conjuncts, so none of them is pushed.
    return p;
  }

  std::optional<Predicate> push_equality(const Predicate& p, const std::string& variable,
                                         const std::string& property, Value value) {
    if (!claim_equality_key(claims, variable, property)) return p;
    out.equalities.push_back({variable, property, std::move(value)});
    return std::nullopt;
  }

  std::optional<Predicate> comparison(const Predicate& p, const P::Comparison& c) {
    switch (c.op) {
      case ComparisonOp::Equals: return equality(p, c);
      case ComparisonOp::LessThan:
      case ComparisonOp::LessThanEq:
      case ComparisonOp::GreaterThan:
      case ComparisonOp::GreaterThanEq: return range(p, c);
      default: return p;
    }
  }

  std::optional<Predicate> equality(const Predicate& p, const P::Comparison& c) {
    // 1. property = constant, in the order literal left/right, then parameter left/right.
    const E::PropertyAccess* lp = current_property(scope, c.left);
    const E::PropertyAccess* rp = current_property(scope, c.right);
    if (lp != nullptr) {
      if (auto v = literal_value(c.right)) return push_equality(p, lp->variable, lp->property, std::move(*v));
    }
    if (rp != nullptr) {
      if (auto v = literal_value(c.left)) return push_equality(p, rp->variable, rp->property, std::move(*v));
    }
    if (lp != nullptr) {
      if (auto v = bound_parameter_value(scope, c.right)) return push_equality(p, lp->variable, lp->property, std::move(*v));
    }
    if (rp != nullptr) {
      if (auto v = bound_parameter_value(scope, c.left)) return push_equality(p, rp->variable, rp->property, std::move(*v));
    }
    // 2. id(x) = constant, either side.
    if (const std::string* x = id_call_variable(scope, c.left)) {
      if (auto v = constant_value(scope, c.right)) return push_equality(p, *x, "id", std::move(*v));
    }
    if (const std::string* x = id_call_variable(scope, c.right)) {
      if (auto v = constant_value(scope, c.left)) return push_equality(p, *x, "id", std::move(*v));
    }
    // 3. A property of a node of an earlier MATCH; two nodes of this MATCH never join here.
    const auto* la = c.left.as<E::PropertyAccess>();
    const auto* ra = c.right.as<E::PropertyAccess>();
    if (la != nullptr && ra != nullptr && la->variable != ra->variable) {
      const E::PropertyAccess* mine = nullptr;
      const E::PropertyAccess* theirs = nullptr;
      if (is_current(scope, la->variable) && scope.earlier_nodes.contains(ra->variable)) {
        mine = la;
        theirs = ra;
      } else if (is_current(scope, ra->variable) && scope.earlier_nodes.contains(la->variable)) {
        mine = ra;
        theirs = la;
      }
      if (mine != nullptr) {
        if (!claim_equality_key(claims, mine->variable, mine->property)) return p;
        out.property_joins.push_back({mine->variable, mine->property, theirs->variable, theirs->property});
        return std::nullopt;
      }
    }
    // 4. A scalar of an earlier clause.
    auto scalar = [&](const Expression& e) -> const std::string* {
      const auto* v = e.as<E::Variable>();
      return v != nullptr && scope.earlier_scalars.contains(v->name) ? &v->name : nullptr;
    };
    const E::PropertyAccess* mine = nullptr;
    const std::string* other = nullptr;
    if (lp != nullptr && (other = scalar(c.right)) != nullptr) {
      mine = lp;
    } else if (rp != nullptr && (other = scalar(c.left)) != nullptr) {
      mine = rp;
    }
    if (mine != nullptr) {
      if (!claim_equality_key(claims, mine->variable, mine->property)) return p;
      out.variable_joins.push_back({mine->variable, mine->property, *other});
      return std::nullopt;
    }
    return p;
  }

  std::optional<Predicate> range(const Predicate& p, const P::Comparison& c) {
    const E::PropertyAccess* prop = nullptr;
    ComparisonOp op = c.op;
    std::optional<Value> value;
    const E::PropertyAccess* lp = current_property(scope, c.left);
    const E::PropertyAccess* rp = current_property(scope, c.right);
    if (lp != nullptr && (value = literal_value(c.right))) {
      prop = lp;
    } else if (rp != nullptr && (value = literal_value(c.left))) {
      prop = rp;
      op = swapped_comparison(op);
    } else if (lp != nullptr && (value = bound_parameter_value(scope, c.right))) {
      prop = lp;
    } else if (rp != nullptr && (value = bound_parameter_value(scope, c.left))) {
      prop = rp;
      op = swapped_comparison(op);
    }
    if (prop == nullptr) return p;
    if (!claim_range(claims, prop->variable, prop->property, op)) return p;
    out.ranges.push_back({prop->variable, prop->property, op, std::move(*value)});
    return std::nullopt;
  }

  std::optional<Predicate> in_list(const Predicate& p, const P::In& in) {
    const E::PropertyAccess* prop = current_property(scope, in.expr);
    if (prop == nullptr) return p;
    std::vector<Value> values;
    values.reserve(in.list.size());
    for (const Expression& item : in.list) {
      auto v = literal_value(item);
      if (!v) return p;
      values.push_back(std::move(*v));
    }
    if (!claim_equality_key(claims, prop->variable, prop->property)) return p;
    out.in_lists.push_back({prop->variable, prop->property, std::move(values)});
    return std::nullopt;
  }

  std::optional<Predicate> in_expression(const Predicate& p, const P::InExpression& in) {
    const E::PropertyAccess* prop = current_property(scope, in.expr);
    if (prop == nullptr) return p;
    std::optional<Value> list = constant_value(scope, in.list_expr);
    // Only a real list is taken: what the executor makes of any other value (a string written
    // as a list, a scalar, null) is its own coercion, and the condition keeps it by staying.
    if (!list || !list->is_list()) return p;
    if (!claim_equality_key(claims, prop->variable, prop->property)) return p;
    std::vector<Value> items(list->as_list().begin(), list->as_list().end());
    out.in_lists.push_back({prop->variable, prop->property, items});
    // Also kept in the WHERE, as the prepared membership test.
    return Predicate(P::InLiteralSet{in.expr, MembershipSet::from_values(std::move(items))});
  }

  std::optional<Predicate> string_match(const Predicate& p, const Expression& tested,
                                        const Expression& pattern, PushedStringKind kind) {
    const E::PropertyAccess* prop = current_property(scope, tested);
    if (prop == nullptr) return p;
    std::optional<Value> text = constant_value(scope, pattern);
    if (!text || !text->is_string() || text->as_str().empty()) return p;
    if (!claim_equality_key(claims, prop->variable, prop->property)) return p;
    out.string_matches.push_back({prop->variable, prop->property, kind, std::string(text->as_str())});
    return std::nullopt;
  }
};

// The first node element of the patterns with this variable.
NodePattern* target_node(std::vector<Pattern>& patterns, const std::string& variable) {
  for (Pattern& pattern : patterns) {
    for (PatternElement& e : pattern.elements) {
      NodePattern* n = e.node();
      if (n != nullptr && n->variable && *n->variable == variable) return n;
    }
  }
  return nullptr;
}

PropertyMatcher single_bound(ComparisonOp op, Value v) {
  switch (op) {
    case ComparisonOp::LessThan: return PropertyMatcher::LessThan{std::move(v)};
    case ComparisonOp::LessThanEq: return PropertyMatcher::LessOrEqual{std::move(v)};
    case ComparisonOp::GreaterThan: return PropertyMatcher::GreaterThan{std::move(v)};
    default: return PropertyMatcher::GreaterOrEqual{std::move(v)};
  }
}

// The Range made of an existing single bound and a new bound of the other side, if they are.
std::optional<PropertyMatcher> joined_range(const PropertyMatcher& existing, const PushedRange& r) {
  using M = PropertyMatcher;
  if (is_lower_bound(r.op)) {
    const bool inclusive = r.op == ComparisonOp::GreaterThanEq;
    if (const auto* u = existing.as<M::LessThan>()) return M::Range{r.value, inclusive, u->value, false};
    if (const auto* u = existing.as<M::LessOrEqual>()) return M::Range{r.value, inclusive, u->value, true};
    return std::nullopt;
  }
  const bool inclusive = r.op == ComparisonOp::LessThanEq;
  if (const auto* l = existing.as<M::GreaterThan>()) return M::Range{l->value, false, r.value, inclusive};
  if (const auto* l = existing.as<M::GreaterOrEqual>()) return M::Range{l->value, true, r.value, inclusive};
  return std::nullopt;
}

PropertyMatcher string_matcher(const PushedStringMatch& s) {
  switch (s.kind) {
    case PushedStringKind::StartsWith: return PropertyMatcher::StartsWith{s.text};
    case PushedStringKind::Contains: return PropertyMatcher::Contains{s.text};
    case PushedStringKind::EndsWith: break;
  }
  return PropertyMatcher::EndsWith{s.text};
}

bool same_value_matcher(const PropertyMatcher& mine, const PropertyMatcher& given) {
  using M = PropertyMatcher;
  auto values_equal = [](const Value& a, const Value& b) { return a == b; };
  if (mine.kind.index() != given.kind.index()) return false;
  if (const auto* a = mine.as<M::Equals>()) return values_equal(a->value, given.as<M::Equals>()->value);
  if (const auto* a = mine.as<M::GreaterThan>()) return values_equal(a->value, given.as<M::GreaterThan>()->value);
  if (const auto* a = mine.as<M::GreaterOrEqual>()) return values_equal(a->value, given.as<M::GreaterOrEqual>()->value);
  if (const auto* a = mine.as<M::LessThan>()) return values_equal(a->value, given.as<M::LessThan>()->value);
  if (const auto* a = mine.as<M::LessOrEqual>()) return values_equal(a->value, given.as<M::LessOrEqual>()->value);
  if (const auto* a = mine.as<M::In>()) {
    const std::vector<Value>& x = a->values.values();
    const std::vector<Value>& y = given.as<M::In>()->values.values();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), values_equal);
  }
  if (const auto* a = mine.as<M::Range>()) {
    const auto* b = given.as<M::Range>();
    return values_equal(a->lower, b->lower) && a->lower_inclusive == b->lower_inclusive &&
           values_equal(a->upper, b->upper) && a->upper_inclusive == b->upper_inclusive;
  }
  return false;
}

}  // namespace

std::vector<std::string> pattern_node_variables(const std::vector<Pattern>& patterns) {
  std::vector<std::string> out;
  for (const Pattern& pattern : patterns) {
    for (const PatternElement& e : pattern.elements) {
      if (const NodePattern* n = e.node(); n != nullptr && n->variable) out.push_back(*n->variable);
    }
  }
  return out;
}

InlinePropertyKeys pattern_inline_property_keys(const std::vector<Pattern>& patterns) {
  InlinePropertyKeys out;
  for (const Pattern& pattern : patterns) {
    for (const PatternElement& e : pattern.elements) {
      const NodePattern* n = e.node();
      if (n == nullptr || !n->variable || !n->properties) continue;
      for (const auto& [name, matcher] : *n->properties) out.emplace(*n->variable, name);
    }
  }
  return out;
}

NameSet earlier_match_node_variables(const std::vector<Clause>& clauses, std::size_t i,
                                     const std::vector<std::string>& current) {
  NameSet out;
  for (std::size_t k = 0; k < i && k < clauses.size(); ++k) {
    if (const MatchClause* m = match_clause_of(clauses[k])) {
      for (std::string& v : pattern_node_variables(m->patterns)) out.insert(std::move(v));
    }
  }
  for (const std::string& v : current) out.erase(v);
  return out;
}

namespace {

void add_scalars_bound_by(const Clause& c, NameSet& out) {
  if (const auto* w = c.as<Clause::With>()) {
    for (const ReturnItem& item : w->clause.items) {
      if (item.alias) {
        out.insert(*item.alias);
      } else if (const auto* v = item.expression.as<E::Variable>()) {
        out.insert(v->name);
      }
    }
  } else if (const auto* u = c.as<Clause::Unwind>()) {
    out.insert(u->clause.alias);
  } else if (const auto* csv = c.as<Clause::LoadCsv>()) {
    out.insert(csv->clause.variable);
  }
}

}  // namespace

NameSet earlier_scalar_variables(const std::vector<Clause>& clauses, std::size_t i) {
  NameSet out;
  for (std::size_t k = 0; k < i && k < clauses.size(); ++k) add_scalars_bound_by(clauses[k], out);
  return out;
}

PushdownExtraction extract_pushable_conditions(const Predicate& predicate,
                                               const std::vector<std::string>& current,
                                               const NameSet& earlier_nodes,
                                               const NameSet& earlier_scalars,
                                               const ParamMap& params,
                                               const InlinePropertyKeys& inline_keys) {
  PushdownExtraction out;
  ClaimMap claims;
  for (const auto& key : inline_keys) claims[key].equality = true;
  const ExtractionScope scope{current, earlier_nodes, earlier_scalars, params};
  Extractor walker{scope, out, claims};
  out.residual = walker.walk(predicate);
  return out;
}

bool attach_pushed_conditions(std::vector<Pattern>& patterns, const PushdownExtraction& pushed) {
  bool all = true;
  auto map_of = [&](const std::string& variable) -> PropertyMatcherMap* {
    NodePattern* n = target_node(patterns, variable);
    if (n == nullptr) return nullptr;
    if (!n->properties) n->properties.emplace();
    return &*n->properties;
  };
  auto put = [&](const std::string& variable, const std::string& property, PropertyMatcher m) {
    PropertyMatcherMap* props = map_of(variable);
    if (props == nullptr || !props->try_emplace(property, std::move(m)).second) all = false;
  };
  for (const PushedEquality& e : pushed.equalities) {
    put(e.variable, e.property, PropertyMatcher::Equals{e.value});
  }
  for (const PushedInList& in : pushed.in_lists) {
    put(in.variable, in.property, PropertyMatcher::In{MembershipSet::from_values(in.values)});
  }
  for (const PushedRange& r : pushed.ranges) {
    PropertyMatcherMap* props = map_of(r.variable);
    if (props == nullptr) {
      all = false;
      continue;
    }
    auto it = props->find(r.property);
    if (it == props->end()) {
      props->emplace(r.property, single_bound(r.op, r.value));
    } else if (auto joined = joined_range(it->second, r)) {
      it->second = std::move(*joined);
    } else {
      all = false;
    }
  }
  for (const PushedVariableJoin& j : pushed.variable_joins) {
    put(j.variable, j.property, PropertyMatcher::EqualsVar{j.other_variable});
  }
  for (const PushedPropertyJoin& j : pushed.property_joins) {
    put(j.variable, j.property, PropertyMatcher::EqualsNodeProp{j.other_variable, j.other_property});
  }
  for (const PushedStringMatch& s : pushed.string_matches) {
    put(s.variable, s.property, string_matcher(s));
  }
  return all;
}

bool where_covered_by_pattern(const Predicate& predicate, const std::vector<Pattern>& patterns,
                              const ParamMap& params) {
  const NameSet none;
  PushdownExtraction pushed = extract_pushable_conditions(
      predicate, pattern_node_variables(patterns), none, none, params, InlinePropertyKeys{});
  if (pushed.residual || !pushed.variable_joins.empty() || !pushed.property_joins.empty() ||
      !pushed.string_matches.empty()) {
    return false;
  }
  std::vector<Pattern> copy = patterns;
  for (Pattern& pattern : copy) {
    for (PatternElement& e : pattern.elements) {
      if (NodePattern* n = e.node()) n->properties.reset();
    }
  }
  if (!attach_pushed_conditions(copy, pushed)) return false;
  for (std::size_t p = 0; p < copy.size(); ++p) {
    for (std::size_t k = 0; k < copy[p].elements.size(); ++k) {
      const NodePattern* mine = copy[p].elements[k].node();
      if (mine == nullptr || !mine->properties) continue;
      const NodePattern* given = patterns[p].elements[k].node();
      for (const auto& [name, matcher] : *mine->properties) {
        if (given == nullptr || !given->properties) return false;
        auto it = given->properties->find(name);
        if (it == given->properties->end() || !same_value_matcher(matcher, it->second)) return false;
      }
    }
  }
  return true;
}

// ---- a joined node pattern split off its MATCH -------------------------------------------------

namespace {

std::optional<Predicate> conjunction_of(std::vector<Predicate> parts) {
  if (parts.empty()) return std::nullopt;
  Predicate all = std::move(parts.front());
  for (std::size_t k = 1; k < parts.size(); ++k) all = P::And{std::move(all), std::move(parts[k])};
  return all;
}

// Whether `c` is `v.p = u.q` (either way round) with `u` one of `nodes` other than `v`.
bool joins_to(const Predicate& c, const std::string& v, const NameSet& nodes) {
  const auto* cmp = c.as<P::Comparison>();
  if (cmp == nullptr || cmp->op != ComparisonOp::Equals) return false;
  const auto* l = cmp->left.as<E::PropertyAccess>();
  const auto* r = cmp->right.as<E::PropertyAccess>();
  if (l == nullptr || r == nullptr) return false;
  if (l->variable == v) return r->variable != v && nodes.contains(r->variable);
  if (r->variable == v) return nodes.contains(l->variable);
  return false;
}

}  // namespace

// In a MATCH of several patterns whose last pattern is one labelled node tied to the nodes
// before it by an equality of properties in the WHERE, as in
//   MATCH (p:Person), (c:Company) WHERE p.company_id = c.id
// that node is matched as written once for every row of the patterns before it: a scan of its
// label per row. Matched as a MATCH of its own after them, the equality moves into its pattern
// like any join with a node of an earlier MATCH, and many rows are then answered through the
// join index, one lookup each. A node pattern holds no relationship, so the rule that one MATCH
// never uses a relationship twice is not at stake, and with the last pattern split off the rows
// keep their order. The conditions that do not read the split-off node, if none can fail, are
// checked between the two, so that they still thin out the rows before the join.
bool split_joined_node_pattern(std::vector<Clause>& clauses, std::size_t i) {
  if (i + 1 >= clauses.size()) return false;
  auto* m = clauses[i].as<Clause::Match>();
  auto* w = clauses[i + 1].as<Clause::Where>();
  if (m == nullptr || w == nullptr) return false;
  MatchClause& match = m->clause;
  if (match.patterns.size() < 2 || !match.path_assignments.empty() || match.limit_hint ||
      match.distinct_node_hint || !match.node_anchors.empty()) {
    return false;
  }
  const Pattern& last = match.patterns.back();
  if (last.elements.size() != 1) return false;
  const NodePattern* node = last.elements[0].node();
  if (node == nullptr || !node->variable || !node->node_type || node->alt_labels ||
      !node->label_params.empty()) {
    return false;
  }
  const std::string v = *node->variable;
  const std::vector<Pattern> before(match.patterns.begin(), match.patterns.end() - 1);
  NameSet before_vars;
  collect_pattern_variables(before, before_vars);
  if (before_vars.contains(v)) return false;
  NameSet before_nodes;
  for (std::string& n : pattern_node_variables(before)) before_nodes.insert(std::move(n));

  std::vector<const Predicate*> conjuncts;
  append_conjuncts(w->clause.predicate, conjuncts);
  if (std::none_of(conjuncts.begin(), conjuncts.end(),
                   [&](const Predicate* c) { return joins_to(*c, v, before_nodes); })) {
    return false;
  }

  std::vector<Predicate> early;
  std::vector<Predicate> late;
  bool any_may_fail = false;
  for (const Predicate* c : conjuncts) any_may_fail = any_may_fail || predicate_may_fail(*c);
  for (const Predicate* c : conjuncts) {
    NameSet reads;
    collect_predicate_variables(*c, reads);
    if (!any_may_fail && !reads.contains(v)) {
      early.push_back(*c);
    } else {
      late.push_back(*c);
    }
  }

  MatchClause second;
  second.patterns.push_back(last);
  match.patterns.pop_back();
  std::optional<Predicate> late_where = conjunction_of(std::move(late));
  std::optional<Predicate> early_where = conjunction_of(std::move(early));
  TOVLEX_CHECK(late_where.has_value(), "the joining equality reads the split-off node");
  w->clause.predicate = std::move(*late_where);
  std::vector<Clause> inserted;
  if (early_where) inserted.push_back(Clause(Clause::Where{WhereClause{std::move(*early_where)}}));
  inserted.push_back(Clause(Clause::Match{std::move(second)}));
  clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(i + 1),
                 std::make_move_iterator(inserted.begin()), std::make_move_iterator(inserted.end()));
  return true;
}

// ---- the pass ---------------------------------------------------------------------------------

void push_where_into_match(CypherQuery& q, const PassContext& ctx) {
  // A condition that an earlier MATCH's rows decide is judged with that MATCH's WHERE first.
  hoist_where_over_match(q, ctx);
  std::vector<Clause>& clauses = q.clauses;
  // The node variables of the matches before clause i and the scalars bound before it, as
  // earlier_match_node_variables and earlier_scalar_variables give them, kept as the loop goes
  // (a clause is changed only while the loop is at it).
  NameSet earlier_nodes;
  NameSet earlier_scalars;
  const auto push_at = [&](std::size_t i) {
    split_joined_node_pattern(clauses, i);
    Predicate* place = nullptr;
    if (auto* om = clauses[i].as<Clause::OptionalMatch>(); om != nullptr && om->clause.where_clause) {
      place = &om->clause.where_clause->predicate;
    } else if (clauses[i].is<Clause::Match>() && i + 1 < clauses.size()) {
      // A WHERE after an OPTIONAL MATCH filters the rows the optional pattern produced, its
      // null rows included; moving it into the pattern would turn a dropped row into a null
      // row. Only a plain MATCH's following WHERE is taken.
      if (auto* w = clauses[i + 1].as<Clause::Where>()) place = &w->clause.predicate;
    }
    if (place == nullptr) return;

    MatchClause* match = nullptr;
    if (auto* m = clauses[i].as<Clause::Match>()) match = &m->clause;
    if (auto* m = clauses[i].as<Clause::OptionalMatch>()) match = &m->clause;
    TOVLEX_CHECK(match != nullptr, "internal error: entered unreachable code: MATCH/OPTIONAL MATCH checked above");
    const std::vector<std::string> current = pattern_node_variables(match->patterns);
    // The earlier nodes but this match's own, taken out for the call and put back after.
    std::vector<std::string> own_earlier;
    for (const std::string& v : current) {
      if (earlier_nodes.erase(v) > 0) own_earlier.push_back(v);
    }
    PushdownExtraction pushed =
        extract_pushable_conditions(*place, current, earlier_nodes, earlier_scalars, ctx.params,
                                    pattern_inline_property_keys(match->patterns));
    earlier_nodes.insert(own_earlier.begin(), own_earlier.end());
    if (pushed.nothing_pushed()) return;
    // What stays would then be evaluated on fewer rows, so it must not be able to fail.
    if (pushed.residual && predicate_may_fail(*pushed.residual)) return;
    if (!attach_pushed_conditions(match->patterns, pushed)) return;
    // With nothing left over the WHERE stays as it was: the fusions that can drop it ask
    // where_covered_by_pattern, and a WHERE that still holds every condition is never wrong.
    if (pushed.residual) *place = std::move(*pushed.residual);
  };
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    push_at(i);
    // What the clause binds joins the sets for the clauses after it.
    if (const MatchClause* m = match_clause_of(clauses[i])) {
      for (std::string& v : pattern_node_variables(m->patterns)) earlier_nodes.insert(std::move(v));
    }
    add_scalars_bound_by(clauses[i], earlier_scalars);
  }
  // A WHERE after a MATCH of several patterns may also judge the first pattern's rows before
  // the others are joined to them; the executor takes it only when the condition reads nothing
  // else and cannot fail.
  for (std::size_t i = 0; i + 1 < clauses.size(); ++i) {
    auto* m = clauses[i].as<Clause::Match>();
    if (m != nullptr && m->clause.patterns.size() > 1 && clauses[i + 1].is<Clause::Where>()) {
      m->clause.where_on_first_pattern = true;
    }
  }
}

}  // namespace tovlex::cypher
