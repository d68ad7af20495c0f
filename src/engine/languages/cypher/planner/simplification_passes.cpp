// Rewrites of single patterns and single conditions: short fixed-length relationships become
// plain hops, OR-ed equalities on one property become IN lists, a negated OR among a WHERE's
// conjuncts becomes the conjuncts it stands for, elementId(n) = ... conditions
// name the node a MATCH can start from, and an UNWIND whose list nothing reads later may move
// the list out of its row.
#include <algorithm>
#include <charconv>
#include <limits>

#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/planner_names.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

MatchClause* rewritable_match_clause(Clause& c) {
  if (auto* m = c.as<Clause::Match>()) return &m->clause;
  if (auto* m = c.as<Clause::OptionalMatch>()) return &m->clause;
  return nullptr;
}

// ---- lower_fixed_var_length_hops ----------------------------------------------------------------

// The hop count k of a *k relationship that may become k plain hops, else 0. A variable, an edge
// filter or a parameterised type ties the relationship to one element, so it stays.
std::uint64_t lowerable_hops(const EdgePattern& e) {
  if (!e.var_length || e.var_length->min != e.var_length->max) return 0;
  const std::uint64_t k = e.var_length->min;
  if (k != 1 && k != 2) return 0;
  if (e.variable || e.edge_filter || !e.type_params.empty()) return 0;
  return k;
}

void lower_pattern(Pattern& pattern) {
  bool any = false;
  std::uint64_t hops = 0;
  for (const PatternElement& e : pattern.elements) {
    const EdgePattern* edge = e.edge();
    if (edge == nullptr) continue;
    const std::uint64_t k = lowerable_hops(*edge);
    any = any || k != 0;
    hops += k != 0 ? k : 1;
  }
  if (!any || hops > 2) return;
  std::vector<PatternElement> rebuilt;
  rebuilt.reserve(pattern.elements.size() + 2);
  for (PatternElement& e : pattern.elements) {
    const EdgePattern* edge = e.edge();
    const std::uint64_t k = edge != nullptr ? lowerable_hops(*edge) : 0;
    if (k == 0) {
      rebuilt.push_back(std::move(e));
      continue;
    }
    EdgePattern hop = *edge;
    hop.var_length.reset();
    hop.var_length_max_written = false;
    hop.needs_path_info = true;
    hop.skip_target_type_check = false;
    for (std::uint64_t step = 0; step < k; ++step) {
      if (step > 0) rebuilt.push_back(PatternElement{NodePattern{}});
      rebuilt.push_back(PatternElement{hop});
    }
  }
  pattern.elements = std::move(rebuilt);
}

// ---- fold_or_to_in ------------------------------------------------------------------------------

struct EqualityTerm {
  std::string variable;
  std::string property;
  std::vector<Expression> values;
};

bool is_literal_or_parameter(const Expression& e) {
  return e.is<E::Literal>() || e.is<E::Parameter>();
}

// v.p = constant in either order, or v.p IN [constants], which is what an earlier fold made of
// such equalities: taking it as a group again keeps a second run of the pass from reordering
// what the first one built.
std::optional<EqualityTerm> equality_term(const Predicate& p) {
  if (const auto* in = p.as<P::In>()) {
    const auto* prop = in->expr.as<E::PropertyAccess>();
    if (prop == nullptr || in->list.empty() ||
        !std::all_of(in->list.begin(), in->list.end(), is_literal_or_parameter)) {
      return std::nullopt;
    }
    return EqualityTerm{prop->variable, prop->property, in->list};
  }
  const auto* c = p.as<P::Comparison>();
  if (c == nullptr || c->op != ComparisonOp::Equals) return std::nullopt;
  if (const auto* prop = c->left.as<E::PropertyAccess>(); prop && is_literal_or_parameter(c->right)) {
    return EqualityTerm{prop->variable, prop->property, {c->right}};
  }
  if (const auto* prop = c->right.as<E::PropertyAccess>(); prop && is_literal_or_parameter(c->left)) {
    return EqualityTerm{prop->variable, prop->property, {c->left}};
  }
  return std::nullopt;
}

void collect_or_disjuncts(const Predicate& p, std::vector<const Predicate*>& out) {
  if (const auto* o = p.as<P::Or>()) {
    collect_or_disjuncts(*o->left, out);
    collect_or_disjuncts(*o->right, out);
    return;
  }
  out.push_back(&p);
}

Predicate fold_or_predicate(const Predicate& p);

Predicate fold_or_node(const Predicate& p) {
  std::vector<const Predicate*> disjuncts;
  collect_or_disjuncts(p, disjuncts);
  // Groups in order of first appearance, so that the rewrite never depends on hash order.
  struct Group {
    std::string variable;
    std::string property;
    std::vector<Expression> values;
  };
  std::vector<Group> groups;
  std::vector<const Predicate*> others;
  for (const Predicate* d : disjuncts) {
    std::optional<EqualityTerm> term = equality_term(*d);
    if (!term) {
      others.push_back(d);
      continue;
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.variable == term->variable && g.property == term->property;
    });
    if (it == groups.end()) {
      groups.push_back({term->variable, term->property, {}});
      it = std::prev(groups.end());
    }
    for (Expression& v : term->values) it->values.push_back(std::move(v));
  }
  // The equalities move in front of the other disjuncts, which then run on fewer rows.
  if (std::any_of(others.begin(), others.end(), [](const Predicate* d) { return predicate_may_fail(*d); })) {
    return p;
  }
  std::vector<Predicate> parts;
  parts.reserve(groups.size() + others.size());
  for (Group& g : groups) {
    E access = E::PropertyAccess{g.variable, g.property};
    if (g.values.size() == 1) {
      parts.push_back(P::Comparison{std::move(access), ComparisonOp::Equals, std::move(g.values[0])});
    } else {
      parts.push_back(P::In{std::move(access), std::move(g.values)});
    }
  }
  for (const Predicate* d : others) parts.push_back(fold_or_predicate(*d));
  Predicate joined = std::move(parts.back());
  for (std::size_t k = parts.size() - 1; k-- > 0;) {
    joined = P::Or{std::move(parts[k]), std::move(joined)};
  }
  return joined;
}

Predicate fold_or_predicate(const Predicate& p) {
  if (const auto* a = p.as<P::And>()) {
    return P::And{fold_or_predicate(*a->left), fold_or_predicate(*a->right)};
  }
  if (const auto* n = p.as<P::Not>()) return P::Not{fold_or_predicate(*n->operand)};
  if (p.is<P::Or>()) return fold_or_node(p);
  return p;
}

// ---- anchor_element_id --------------------------------------------------------------------------

// The node index an elementId value names: a non-negative integer, or a text of decimal digits
// with an optional leading '+'. A number beyond the 32-bit node index names no node; it gives
// no anchor, and the condition, which stays in the WHERE, finds nothing by itself.
std::optional<std::uint32_t> element_id_index(const Value& v) {
  std::uint64_t n = 0;
  if (v.is_int64()) {
    if (v.as_int64() < 0) return std::nullopt;
    n = static_cast<std::uint64_t>(v.as_int64());
  } else if (v.is_string()) {
    std::string_view s = v.as_str();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::pair<std::string, std::uint32_t>> element_id_equality_anchor(
    const Expression& call_side, const Expression& value_side,
    const std::vector<std::string>& variables, const ParamMap& params) {
  const auto* call = call_side.as<E::FunctionCall>();
  if (call == nullptr || call->args.empty() || normalised_function_name(call->name) != "elementid") {
    return std::nullopt;
  }
  const auto* v = call->args[0].as<E::Variable>();
  if (v == nullptr || std::find(variables.begin(), variables.end(), v->name) == variables.end()) {
    return std::nullopt;
  }
  std::optional<Value> value;
  if (const auto* l = value_side.as<E::Literal>()) {
    value = l->value;
  } else if (const auto* p = value_side.as<E::Parameter>()) {
    if (auto it = params.find(p->name); it != params.end()) value = it->second;
  }
  if (!value) return std::nullopt;
  std::optional<std::uint32_t> index = element_id_index(*value);
  if (!index) return std::nullopt;
  return std::make_pair(v->name, *index);
}

void collect_element_id_anchors(const Predicate& p, const std::vector<std::string>& variables,
                                const ParamMap& params,
                                std::vector<std::pair<std::string, std::uint32_t>>& anchors) {
  if (const auto* a = p.as<P::And>()) {
    collect_element_id_anchors(*a->left, variables, params, anchors);
    collect_element_id_anchors(*a->right, variables, params, anchors);
    return;
  }
  const auto* c = p.as<P::Comparison>();
  if (c == nullptr || c->op != ComparisonOp::Equals) return;
  auto anchor = element_id_equality_anchor(c->left, c->right, variables, params);
  if (!anchor) anchor = element_id_equality_anchor(c->right, c->left, variables, params);
  if (!anchor) return;
  const bool seen = std::any_of(anchors.begin(), anchors.end(),
                                [&](const auto& a) { return a.first == anchor->first; });
  if (!seen) anchors.push_back(std::move(*anchor));
}

// ---- split_negated_or ---------------------------------------------------------------------------

// The conjunct NOT (a OR b) as NOT a AND NOT b, recursively, so that each negated side becomes a
// conjunct of its own: one that reads only some of the variables is then checked as soon as they
// are bound. Evaluation meets the same operands in the same order and stops at the same one: the
// OR stops at its first true side, where NOT a AND NOT b meets its first false conjunct; a null
// side lets both go on. So the result and the first error are those of the written condition.
Predicate split_negated_or_conjuncts(Predicate p, bool& changed) {
  if (auto* a = p.as<P::And>()) {
    *a->left = split_negated_or_conjuncts(std::move(*a->left), changed);
    *a->right = split_negated_or_conjuncts(std::move(*a->right), changed);
    return p;
  }
  auto* n = p.as<P::Not>();
  if (n == nullptr) return p;
  auto* o = n->operand->as<P::Or>();
  if (o == nullptr) return p;
  changed = true;
  Predicate left = split_negated_or_conjuncts(Predicate(P::Not{std::move(o->left)}), changed);
  Predicate right = split_negated_or_conjuncts(Predicate(P::Not{std::move(o->right)}), changed);
  return Predicate(P::And{std::move(left), std::move(right)});
}

void split_negated_or_in(Predicate& p) {
  bool changed = false;
  Predicate split = split_negated_or_conjuncts(p, changed);
  if (changed) p = std::move(split);
}

// ---- narrow_unwind_source -----------------------------------------------------------------------

bool has_star_item(const std::vector<ReturnItem>& items) {
  return std::any_of(items.begin(), items.end(),
                     [](const ReturnItem& i) { return i.expression.is<E::Star>(); });
}

// A clause after which the UNWIND may hand its list over: one that reads its inputs and whose
// reads the variable collectors see whole.
bool narrowable_follower(const Clause& c) {
  if (const auto* r = c.as<Clause::Return>()) return !has_star_item(r->clause.items);
  if (const auto* w = c.as<Clause::With>()) return !has_star_item(w->clause.items);
  return c.is<Clause::Match>() || c.is<Clause::OptionalMatch>() || c.is<Clause::Where>() ||
         c.is<Clause::Filter>() || c.is<Clause::OrderBy>() || c.is<Clause::Skip>() ||
         c.is<Clause::Limit>() || c.is<Clause::Unwind>() || c.is<Clause::Call>() ||
         c.is<Clause::CallSubquery>();
}

}  // namespace

void lower_fixed_var_length_hops(CypherQuery& q, const PassContext& ctx) {
  std::uint64_t step = 0;
  for (Clause& c : q.clauses) {
    ctx.limits.check_at(step++);
    MatchClause* m = rewritable_match_clause(c);
    if (m == nullptr || !m->path_assignments.empty()) continue;
    for (Pattern& pattern : m->patterns) lower_pattern(pattern);
  }
}

void fold_or_to_in(CypherQuery& q, const PassContext& ctx) {
  std::uint64_t step = 0;
  for (Clause& c : q.clauses) {
    ctx.limits.check_at(step++);
    if (MatchClause* m = rewritable_match_clause(c); m != nullptr && m->where_clause) {
      m->where_clause->predicate = fold_or_predicate(m->where_clause->predicate);
    } else if (auto* w = c.as<Clause::Where>()) {
      w->clause.predicate = fold_or_predicate(w->clause.predicate);
    } else if (auto* f = c.as<Clause::Filter>()) {
      f->clause.predicate = fold_or_predicate(f->clause.predicate);
    }
  }
}

void split_negated_or(CypherQuery& q, const PassContext& ctx) {
  std::uint64_t step = 0;
  for (Clause& c : q.clauses) {
    ctx.limits.check_at(step++);
    if (MatchClause* m = rewritable_match_clause(c); m != nullptr && m->where_clause) {
      split_negated_or_in(m->where_clause->predicate);
    } else if (auto* w = c.as<Clause::Where>()) {
      split_negated_or_in(w->clause.predicate);
    } else if (auto* f = c.as<Clause::Filter>()) {
      split_negated_or_in(f->clause.predicate);
    }
  }
}

void anchor_element_id(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    ctx.limits.check_at(i);
    MatchClause* m = rewritable_match_clause(clauses[i]);
    if (m == nullptr) continue;
    std::vector<const Predicate*> conditions;
    if (m->where_clause) conditions.push_back(&m->where_clause->predicate);
    if (i + 1 < clauses.size()) {
      if (const auto* w = clauses[i + 1].as<Clause::Where>()) conditions.push_back(&w->clause.predicate);
    }
    if (conditions.empty()) continue;
    // Starting at the anchor leaves out rows on which the conditions would otherwise run.
    if (std::any_of(conditions.begin(), conditions.end(),
                    [](const Predicate* p) { return predicate_may_fail(*p); })) {
      continue;
    }
    std::vector<std::string> variables;
    for (const Pattern& pattern : m->patterns) {
      for (const PatternElement& e : pattern.elements) {
        const NodePattern* n = e.node();
        if (n == nullptr || !n->variable) continue;
        if (std::find(variables.begin(), variables.end(), *n->variable) == variables.end()) {
          variables.push_back(*n->variable);
        }
      }
    }
    std::vector<std::pair<std::string, std::uint32_t>> anchors;
    for (const Predicate* p : conditions) collect_element_id_anchors(*p, variables, ctx.params, anchors);
    if (!anchors.empty()) m->node_anchors = std::move(anchors);
  }
}

// One walk back over the clauses: what the clauses after each position read, and whether they
// all let the UNWIND hand its list over.
void narrow_unwind_source(CypherQuery& q, const PassContext& ctx) {
  std::vector<Clause>& clauses = q.clauses;
  const bool ends_in_call = !clauses.empty() && clauses.back().is<Clause::Call>();
  NameSet read;
  bool plain_after = true;
  for (std::size_t i = clauses.size(); i-- > 0;) {
    ctx.limits.check_at(i);
    if (auto* u = clauses[i].as<Clause::Unwind>()) {
      const auto* v = u->clause.expression.as<E::Variable>();
      const bool last = i + 1 == clauses.size();
      if (v != nullptr && v->name != u->clause.alias && (last || (!ends_in_call && plain_after)) &&
          !read.contains(v->name)) {
        u->clause.consume_source = true;
      }
    }
    collect_clause_read_variables(clauses[i], read);
    plain_after = plain_after && narrowable_follower(clauses[i]);
  }
}

}  // namespace tovlex::cypher
