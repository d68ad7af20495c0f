#include "engine/languages/cypher/planner/middle_node_counts.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/weighed_projection.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// A MATCH as the rewrite reads it: patterns alone, without a WHERE or anything a pass put on it.
const MatchClause* plain_match(const Clause& c) {
  const auto* m = c.as<Clause::Match>();
  if (m == nullptr) return nullptr;
  const MatchClause& x = m->clause;
  if (!x.path_assignments.empty() || x.limit_hint || x.distinct_node_hint || x.distinct_limit_hint ||
      !x.first_match_keys.empty() || x.where_clause || !x.node_anchors.empty() || !x.early_checks.empty()) {
    return nullptr;
  }
  return &x;
}

// A hop of one relationship, unnamed, without property filters: the types it walks (none for
// any type).
std::optional<std::optional<std::set<std::string>>> plain_hop(const PatternElement& e) {
  const EdgePattern* r = e.edge();
  if (r == nullptr || r->variable || r->properties || r->var_length || r->edge_filter || !r->type_params.empty()) {
    return std::nullopt;
  }
  std::optional<std::set<std::string>> types;
  if (r->connection_types) {
    types.emplace(r->connection_types->begin(), r->connection_types->end());
  } else if (r->connection_type) {
    types.emplace(std::set<std::string>{*r->connection_type});
  }
  return types;
}

bool named_node(const PatternElement& e) {
  const NodePattern* n = e.node();
  return n != nullptr && n->variable.has_value();
}

// (x): a bound node read as it is, no labels or filters of its own.
bool bare_node(const NodePattern& n) {
  return !n.node_type && n.extra_labels.empty() && !n.alt_labels && !n.properties && n.label_params.empty();
}

// The pattern read from its last element to its first.
std::vector<PatternElement> reversed(std::vector<PatternElement> elements) {
  std::reverse(elements.begin(), elements.end());
  for (PatternElement& e : elements) {
    if (EdgePattern* r = e.edge(); r != nullptr && r->direction != Direction::Both) {
      r->direction = r->direction == Direction::Outgoing ? Direction::Incoming : Direction::Outgoing;
    }
  }
  return elements;
}

// The patterns of `m` walked from the node `x`, renamed `y`: each one split where x first
// stands into the walks from there towards either end. Nothing when a pattern does not hold x.
std::optional<std::vector<Pattern>> patterns_from(const MatchClause& m, const std::string& x, const std::string& y) {
  std::vector<Pattern> out;
  for (const Pattern& p : m.patterns) {
    std::vector<PatternElement> elements = p.elements;
    for (PatternElement& e : elements) {
      if (NodePattern* n = e.node(); n != nullptr && n->variable == x) n->variable = y;
    }
    std::size_t at = elements.size();
    for (std::size_t i = 0; i < elements.size(); i += 2) {
      if (elements[i].node()->variable == y) {
        at = i;
        break;
      }
    }
    if (at == elements.size()) return std::nullopt;
    if (at > 0) {
      out.push_back(Pattern{reversed(std::vector<PatternElement>(elements.begin(), elements.begin() + at + 1))});
    }
    if (at + 1 < elements.size() || at == 0) {
      out.push_back(Pattern{std::vector<PatternElement>(elements.begin() + at, elements.end())});
    }
  }
  return out;
}

// Whether every aggregate of the expression counts rows or keeps a value whichever rows come
// first: count, sum, min and max.
bool counts_only(const Expression& e);

bool predicate_counts_only(const Predicate& p) {
  bool ok = true;
  for_each_predicate_child(
      p, [&](const Expression& c) { ok = ok && counts_only(c); }, [&](const Predicate& c) { ok = ok && predicate_counts_only(c); },
      [](const auto&) {});
  return ok;
}

bool counts_only(const Expression& e) {
  if (e.is<E::WindowFunction>()) return false;
  if (const auto* f = e.as<E::FunctionCall>(); f != nullptr && is_aggregate_function_name(f->name)) {
    const std::string name = ascii_lower(f->name);
    if (name != "count" && name != "sum" && name != "min" && name != "max") return false;
  }
  bool ok = true;
  for_each_expression_child(
      e, [&](const Expression& c) { ok = ok && counts_only(c); }, [&](const Predicate& c) { ok = ok && predicate_counts_only(c); },
      [](const auto&) {});
  return ok;
}

// Whether the order of the RETURN's rows is all that the order of its input could change: one
// group, or a sort over every column (rows it ties show the same values).
bool order_cannot_show(const std::vector<Clause>& clauses, std::size_t j) {
  const ReturnClause& r = clauses[j].as<Clause::Return>()->clause;
  const bool one_group = std::all_of(r.items.begin(), r.items.end(),
                                     [](const ReturnItem& item) { return expression_calls_aggregate(item.expression); });
  if (one_group) return true;
  if (j + 1 >= clauses.size()) return false;
  const auto* order = clauses[j + 1].as<Clause::OrderBy>();
  if (order == nullptr) return false;
  return std::all_of(r.items.begin(), r.items.end(), [&](const ReturnItem& item) {
    const std::string* name = projection_output_name(item);
    return std::any_of(order->clause.items.begin(), order->clause.items.end(), [&](const OrderItem& o) {
      if (o.expression == item.expression) return true;
      const auto* v = o.expression.as<E::Variable>();
      return v != nullptr && name != nullptr && v->name == *name;
    });
  });
}

std::string fresh_weight_name(const NameSet& taken, std::size_t& n) {
  std::string name = row_weight_name(n++);
  while (taken.contains(name)) name = row_weight_name(n++);
  return name;
}

void rewrite(CypherQuery& q) {
  std::vector<Clause>& clauses = q.clauses;
  if (clauses.size() < 3) return;
  const MatchClause* first = plain_match(clauses[0]);
  const MatchClause* second = plain_match(clauses[1]);
  if (first == nullptr || second == nullptr || second->patterns.size() != 1) return;
  const std::vector<PatternElement>& hops = second->patterns.front().elements;
  if (hops.size() != 5 || !named_node(hops[0]) || !named_node(hops[2]) || !named_node(hops[4])) return;
  const std::string x = *hops[0].node()->variable;
  const std::string m = *hops[2].node()->variable;
  const std::string y = *hops[4].node()->variable;
  const auto a_types = plain_hop(hops[1]);
  const auto b_types = plain_hop(hops[3]);
  if (!a_types || !b_types || !bare_node(*hops[0].node()) || x == m || x == y || m == y) return;
  // x is a node of the first MATCH; m and y are new.
  NameSet first_names;
  collect_pattern_variables(first->patterns, first_names);
  NameSet first_nodes;
  for (const Pattern& p : first->patterns) {
    for (const PatternElement& e : p.elements) {
      if (const NodePattern* n = e.node(); n != nullptr && n->variable) first_nodes.insert(*n->variable);
    }
  }
  if (!first_nodes.contains(x) || first_names.contains(m) || first_names.contains(y)) return;
  NameSet map_reads;
  for (const Pattern& p : first->patterns) collect_pattern_map_reads(p.elements, map_reads);
  collect_pattern_map_reads(hops, map_reads);
  if (!map_reads.empty()) return;
  // Whether b may be a: then a = b only where x = y.
  bool apart = false;
  if (*a_types && *b_types) {
    apart = std::none_of((*a_types)->begin(), (*a_types)->end(), [&](const std::string& t) { return (*b_types)->contains(t); });
  }
  const Direction da = hops[1].edge()->direction;
  const Direction db = hops[3].edge()->direction;
  const bool mirrored =
      (da == Direction::Outgoing && db == Direction::Incoming) || (da == Direction::Incoming && db == Direction::Outgoing);
  if (!apart && (*a_types != *b_types || !mirrored)) return;
  // The WITH y between the MATCH and the RETURN, if any.
  std::size_t j = 2;
  if (const auto* w = clauses[2].as<Clause::With>()) {
    const WithClause& with = w->clause;
    if (with.distinct || with.where_clause || with.group_limit_hint || with.items.size() != 1) return;
    const auto* v = with.items.front().expression.as<E::Variable>();
    if (v == nullptr || v->name != y || (with.items.front().alias && *with.items.front().alias != y)) return;
    j = 3;
  }
  if (j >= clauses.size()) return;
  const auto* ret = clauses[j].as<Clause::Return>();
  if (ret == nullptr || ret->clause.distinct || ret->clause.having || ret->clause.group_limit_hint) return;
  for (std::size_t i = j + 1; i < clauses.size(); ++i) {
    if (!clauses[i].is<Clause::OrderBy>() && !clauses[i].is<Clause::Skip>() && !clauses[i].is<Clause::Limit>()) return;
  }
  if (clauses_may_vary(clauses, 0, clauses.size())) return;
  for (const ReturnItem& item : ret->clause.items) {
    if (!counts_only(item.expression)) return;
  }
  const std::optional<WeighedProjection> consumer = weighed_projection_at(clauses, j);
  if (!consumer || !order_cannot_show(clauses, j)) return;
  // Nothing after the second MATCH reads what it and the first one bind, but y.
  NameSet read_after;
  collect_projection_tail_read_variables(clauses, j, read_after);
  for (const std::string& name : read_after) {
    if (name != y && (first_names.contains(name) || name == m || name == x)) return;
  }
  std::optional<std::vector<Pattern>> correction;
  if (!apart) {
    correction = patterns_from(*first, x, y);
    if (!correction) return;
  }

  NameSet taken;
  for (const Clause& c : clauses) {
    collect_clause_read_variables(c, taken);
    collect_clause_bound_variables(c, taken);
  }
  std::size_t n = 0;
  const std::string w0 = fresh_weight_name(taken, n);
  const std::string w1 = fresh_weight_name(taken, n);
  const std::string w2 = fresh_weight_name(taken, n);
  auto count_star = [] { return E(E::FunctionCall{"count", {E(E::Star{})}, false}); };
  auto sum_of = [](const std::string& w) { return E(E::FunctionCall{"sum", {E(E::Variable{w})}, false}); };

  std::vector<Clause> out;
  out.push_back(clauses[0]);
  out.push_back(Clause(Clause::With{WithClause{{ReturnItem{E(E::Variable{x}), x}, ReturnItem{count_star(), w0}}}}));
  MatchClause to_middle;
  to_middle.patterns.push_back(Pattern{{hops[0], hops[1], hops[2]}});
  out.push_back(Clause(Clause::Match{std::move(to_middle)}));
  out.push_back(Clause(Clause::With{WithClause{{ReturnItem{E(E::Variable{m}), m}, ReturnItem{sum_of(w0), w1}}}}));
  MatchClause from_middle;
  from_middle.patterns.push_back(Pattern{{PatternElement{NodePattern{m}}, hops[3], hops[4]}});
  out.push_back(Clause(Clause::Match{std::move(from_middle)}));
  WithClause far;
  far.items.push_back(ReturnItem{E(E::Variable{y}), y});
  if (correction) {
    E::CountSubquery count;
    count.patterns = std::move(*correction);
    count.pattern_groups.assign(count.patterns.size(), 0);
    far.items.push_back(ReturnItem{E(E::Subtract{E(E::Variable{w1}), E(std::move(count))}), w2});
    far.where_clause = WhereClause{P(P::Comparison{E(E::Variable{w2}), ComparisonOp::GreaterThan, E(E::Literal{Value::int64(0)})})};
  } else {
    far.items.push_back(ReturnItem{E(E::Variable{w1}), w2});
  }
  out.push_back(Clause(Clause::With{std::move(far)}));
  const std::size_t at = out.size();
  for (std::size_t i = j; i < clauses.size(); ++i) out.push_back(std::move(clauses[i]));
  // The statement whole again before the projection is judged.
  clauses = std::move(out);
  if (consumer->weights_matter) weigh_projection(clauses, at, *consumer, E(E::Variable{w2}));
}

}  // namespace

void count_through_middle_nodes(CypherQuery& q, const PassContext& ctx) {
  // A subquery body reads what it imports; the WITHs would hide it.
  if (!ctx.outer_bound.empty() || !ctx.imported.empty()) return;
  ctx.limits.check();
  rewrite(q);
}

}  // namespace tovlex::cypher
