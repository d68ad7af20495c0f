#include "engine/languages/cypher/planner/first_match_keys.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/planner/cardinality_estimate.h"
#include "engine/languages/cypher/planner/distinct_upstream.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/join_order.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

bool is_bare(const NodePattern& n) {
  return !n.node_type && n.extra_labels.empty() && !n.alt_labels && !n.properties && n.label_params.empty();
}

// The names a chain's elements bind, kept as elements join it: where its first node of each
// name stands, and every name a node or relationship of it binds. Asking of a later pattern
// then takes the time of that pattern, not of the chain (a MATCH may hold thousands).
class ChainNames {
 public:
  void add(const PatternElement& e, std::size_t at) {
    if (const NodePattern* n = e.node()) {
      if (n->variable) {
        first_node_.try_emplace(*n->variable, at);
        bound_.insert(*n->variable);
      }
    } else if (e.edge()->variable) {
      bound_.insert(*e.edge()->variable);
    }
  }
  // The element of the chain's first node named `name`, or `size` (the chain's) for none.
  std::size_t node_place(const std::string& name, std::size_t size) const {
    const auto it = first_node_.find(name);
    return it == first_node_.end() ? size : it->second;
  }
  bool binds(const std::string& name) const { return bound_.contains(name); }

 private:
  std::unordered_map<std::string, std::size_t> first_node_;
  std::unordered_set<std::string> bound_;
};

// The node variables of the pattern, and whether some relationship or node lies beyond them.
bool is_node_variable_of(const std::vector<PatternElement>& elements, const std::string& name) {
  return std::any_of(elements.begin(), elements.end(), [&](const PatternElement& e) {
    const NodePattern* n = e.node();
    return n != nullptr && n->variable && *n->variable == name;
  });
}

bool is_relationship_or_path_variable_of(const MatchClause& m, const std::string& name) {
  for (const PathAssignment& pa : m.path_assignments) {
    if (pa.variable == name) return true;
  }
  for (const Pattern& p : m.patterns) {
    for (const PatternElement& e : p.elements) {
      if (const EdgePattern* r = e.edge(); r != nullptr && r->variable && *r->variable == name) return true;
    }
  }
  return false;
}

// Whether the WITH at `j` aggregates only what cannot fail, has no WHERE, and nothing after
// it reads what its aggregates give (no `*` projection, no subquery clause that might).
bool aggregates_unread(const std::vector<Clause>& clauses, std::size_t j) {
  const WithClause& w = clauses[j].as<Clause::With>()->clause;
  if (w.where_clause) return false;
  NameSet outputs;
  for (const ReturnItem& item : w.items) {
    if (item.expression.is<Expression::Star>()) return false;
    if (!executor::expression_contains_aggregate(item.expression)) continue;
    // Dropping an aggregate drops the errors it would raise.
    if (!aggregate_cannot_fail(item.expression)) return false;
    const std::string* name = projection_output_name(item);
    if (name == nullptr) return false;
    outputs.insert(*name);
  }
  if (outputs.empty()) return false;
  for (std::size_t k = j + 1; k < clauses.size(); ++k) {
    const Clause& c = clauses[k];
    if (c.is<Clause::CallSubquery>() || c.is<Clause::Union>()) return false;
    const std::vector<ReturnItem>* items = nullptr;
    if (const auto* r = c.as<Clause::Return>()) items = &r->clause.items;
    if (const auto* x = c.as<Clause::With>()) items = &x->clause.items;
    if (items != nullptr && std::any_of(items->begin(), items->end(), [](const ReturnItem& i) {
          return i.expression.is<Expression::Star>();
        })) {
      return false;
    }
    NameSet read;
    collect_clause_read_variables(c, read);
    for (const std::string& name : outputs) {
      if (read.contains(name)) return false;
    }
  }
  return true;
}

// A projection at `j` that ignores repeated rows (see distinct_consumer) and whose values are
// the same for rows that bind these alike: the node variables of the chain that it and the
// clauses after it read, in the chain's order, into `keys`.
bool folding_keys(const std::vector<Clause>& clauses, std::size_t j, const FirstMatchChain& chain,
                  const MatchClause& m, std::vector<std::string>& keys) {
  if (!distinct_consumer(clauses[j])) return false;
  const std::vector<ReturnItem>* items = nullptr;
  if (const auto* r = clauses[j].as<Clause::Return>()) items = &r->clause.items;
  if (const auto* w = clauses[j].as<Clause::With>()) {
    if (w->clause.where_clause) return false;
    items = &w->clause.items;
  }
  if (items == nullptr) return false;
  for (const ReturnItem& item : *items) {
    if (expression_is_volatile(item.expression)) return false;
  }
  NameSet read;
  collect_clause_read_variables(clauses[j], read);
  collect_projection_tail_read_variables(clauses, j, read);
  NameSet bound;
  collect_pattern_variables(m.patterns, bound);
  for (const std::string& name : read) {
    if (!bound.contains(name)) continue;
    if (!is_node_variable_of(chain.elements, name) || is_relationship_or_path_variable_of(m, name)) return false;
  }
  for (std::size_t i = 0; i < chain.elements.size(); i += 2) {
    const NodePattern* n = chain.elements[i].node();
    if (n != nullptr && n->variable && read.contains(*n->variable) &&
        std::find(keys.begin(), keys.end(), *n->variable) == keys.end()) {
      keys.push_back(*n->variable);
    }
  }
  return !keys.empty();
}

// Whether the walk of `chain` keeping the first match per binding of `keys` may stop early.
bool walk_stops_early(const FirstMatchChain& chain, const std::vector<std::string>& keys) {
  // Only where the walk may stop early: hops beyond the last key, or two keys at the last two
  // nodes (a node's last hop then reaches a known number of them). Else every match is walked
  // anyway, which the breadth-first matcher does faster.
  const std::vector<PatternElement>& elements = chain.elements;
  std::size_t depth = 0;
  for (const std::string& key : keys) {
    for (std::size_t i = 0; i < elements.size(); i += 2) {
      const NodePattern* n = elements[i].node();
      if (n != nullptr && n->variable && *n->variable == key) {
        depth = std::max(depth, i);
        break;
      }
    }
  }
  const NodePattern* before = depth >= 2 ? elements[depth - 2].node() : nullptr;
  const bool last_two = keys.size() == 2 && before != nullptr && before->variable &&
                        chain.sources[depth - 2] == depth - 2 &&
                        std::find(keys.begin(), keys.end(), *before->variable) != keys.end();
  // Or a later pattern of the chain begins before the last key, and the patterns before it
  // bind it alike many times: its walk from a binding of what it starts from and of their keys
  // is remembered. That pays where they walk several nodes beyond those (or a walk of several
  // hops); else nearly every walk of it is new, which the plain road makes faster.
  std::size_t junction = elements.size();
  for (std::size_t i = 0; i < depth && junction == elements.size(); i += 2) {
    if (chain.sources[i] != i) junction = i;
  }
  bool repeats = false;
  if (junction < elements.size()) {
    std::size_t free_nodes = 0;
    for (std::size_t i = 0; i <= junction; i += 2) {
      const NodePattern* n = elements[i].node();
      const bool remembered =
          n != nullptr && n->variable &&
          (std::find(keys.begin(), keys.end(), *n->variable) != keys.end() ||
           std::any_of(chain.sources.begin() + static_cast<std::ptrdiff_t>(junction), chain.sources.end(),
                       [&](std::size_t from) { return from == i; }));
      if (!remembered) ++free_nodes;
      const EdgePattern* r = i + 1 < junction ? elements[i + 1].edge() : nullptr;
      if (r != nullptr && r->var_length && r->var_length->max >= 2) ++free_nodes;
    }
    repeats = free_nodes >= 2;
  }
  return depth + 1 < elements.size() || last_two || repeats;
}

// The one variable of WITH DISTINCT v, or null.
const std::string* single_distinct_variable(const Clause& c) {
  const auto* with = c.as<Clause::With>();
  if (with == nullptr || !with->clause.distinct || with->clause.group_limit_hint ||
      with->clause.items.size() != 1) {
    return nullptr;
  }
  const auto* v = with->clause.items[0].expression.as<Expression::Variable>();
  return v != nullptr ? &v->name : nullptr;
}

// OPTIONAL MATCH <one pattern ending at a new node v> WITH DISTINCT v: a match reaching a node
// an earlier row reached makes no row. The rule for the clause at k, `before` holding the names
// bound before it.
void keep_first_optional_match_at(std::vector<Clause>& clauses, std::size_t k, const NameSet& before) {
  auto* o = clauses[k].as<Clause::OptionalMatch>();
  if (o == nullptr || k == 0) return;
  MatchClause& m = o->clause;
  if (m.patterns.size() != 1 || m.patterns[0].elements.size() < 3 || !m.path_assignments.empty() ||
      m.limit_hint || m.distinct_limit_hint || m.distinct_node_hint || m.where_clause ||
      !m.node_anchors.empty()) {
    return;
  }
  // Rows one per start node (WITH DISTINCT of it just before): no two rows could share
  // the matches of one run, so none is lost by matching each row on its own.
  const std::string* v = single_distinct_variable(clauses[k + 1]);
  const std::string* from = single_distinct_variable(clauses[k - 1]);
  const NodePattern* first = m.patterns[0].elements.front().node();
  if (from == nullptr || first == nullptr || !first->variable || *first->variable != *from) return;
  const NodePattern* last = m.patterns[0].elements.back().node();
  if (v == nullptr || last == nullptr || !last->variable || *last->variable != *v ||
      before.contains(*v) || is_relationship_or_path_variable_of(m, *v)) {
    return;
  }
  if (m.first_match_keys != std::vector<std::string>{*v}) m.first_match_keys = {*v};
}

void keep_first_optional_match_per_key(std::vector<Clause>& clauses, const PlanningLimits& limits) {
  NameSet scope;
  for (std::size_t k = 0; k + 1 < clauses.size(); ++k) {
    limits.check_at(k);
    // Judged against the names bound before the clause; what it binds joins them after.
    keep_first_optional_match_at(clauses, k, scope);
    update_scope_after_clause(scope, clauses[k]);
  }
}

}  // namespace

std::optional<FirstMatchChain> first_match_chain(const std::vector<Pattern>& patterns) {
  if (patterns.empty() || patterns[0].elements.empty()) return std::nullopt;
  FirstMatchChain chain;
  chain.elements = patterns[0].elements;
  ChainNames names;
  for (std::size_t i = 0; i < chain.elements.size(); ++i) {
    chain.sources.push_back(i);
    names.add(chain.elements[i], i);
  }
  for (std::size_t k = 1; k < patterns.size(); ++k) {
    const std::vector<PatternElement>& elements = patterns[k].elements;
    const NodePattern* head = elements.empty() ? nullptr : elements.front().node();
    if (head == nullptr || !head->variable) return std::nullopt;
    const std::size_t at = names.node_place(*head->variable, chain.elements.size());
    if (at >= chain.elements.size()) return std::nullopt;
    NodePattern& met = *chain.elements[at].node();
    if (!is_bare(*head) && met != *head) {
      if (!is_bare(met)) return std::nullopt;
      met = *head;
    }
    // A map that reads what the patterns before bind is decided per row of theirs, which the
    // one walk does not hold.
    NameSet reads;
    collect_pattern_map_reads(elements, reads);
    if (!reads.empty()) return std::nullopt;
    if (elements.size() == 1) continue;
    // Beyond its head the pattern binds only names of its own, so the plain road too walks it
    // from its head, as the chain does.
    for (std::size_t i = 1; i < elements.size(); ++i) {
      const NodePattern* n = elements[i].node();
      const EdgePattern* r = elements[i].edge();
      const std::optional<std::string>& name = n != nullptr ? n->variable : r->variable;
      if (name && names.binds(*name)) return std::nullopt;
    }
    chain.sources.back() = at;
    for (std::size_t i = 1; i < elements.size(); ++i) {
      chain.sources.push_back(chain.elements.size());
      names.add(elements[i], chain.elements.size());
      chain.elements.push_back(elements[i]);
    }
  }
  return chain;
}

void keep_first_match_per_key(CypherQuery& q, const PassContext& ctx) {
  if (!ctx.outer_bound.empty() || !ctx.imported.empty()) return;
  auto& clauses = q.clauses;
  if (clauses.size() < 2) return;
  keep_first_optional_match_per_key(clauses, ctx.limits);
  auto* match = clauses[0].as<Clause::Match>();
  if (match == nullptr) return;
  MatchClause& m = match->clause;
  // One chain: the WHERE after it then filters each match as the walk makes it.
  if (m.patterns.empty() || !m.path_assignments.empty() || m.limit_hint || m.distinct_limit_hint ||
      m.where_clause || !m.node_anchors.empty()) {
    return;
  }
  // Comma patterns: walked as one chain, or not at all.
  const std::optional<FirstMatchChain> chain = first_match_chain(m.patterns);
  if (!chain || chain->elements.size() < 3) return;
  std::size_t j = 1;
  if (const auto* where = clauses[j].as<Clause::Where>()) {
    // The walk is taken only under a WHERE that cannot fail (one that may fail keeps the plain
    // road's order of judging rows): under any other the match keeps its own road, and the way
    // round its start was chosen for.
    if (predicate_may_fail(where->clause.predicate)) return;
    ++j;
  }
  if (j >= clauses.size()) return;
  std::vector<std::string> keys;
  auto* with = clauses[j].as<Clause::With>();
  const bool folded_by_with = !folding_keys(clauses, j, *chain, m, keys);
  if (folded_by_with) {
    if (with == nullptr || with->clause.group_limit_hint) return;
  // A grouping whose aggregates nothing after it reads keeps one row per distinct key, in the
  // order of their first rows: the DISTINCT projection of its keys.
  }
  const bool grouping = with != nullptr && !with->clause.distinct && aggregates_unread(clauses, j);
  if (keys.empty()) {
    if (!with->clause.distinct && !grouping) return;
    for (const ReturnItem& item : with->clause.items) {
      if (grouping && executor::expression_contains_aggregate(item.expression)) continue;
      const auto* v = item.expression.as<Expression::Variable>();
      if (v == nullptr || !is_node_variable_of(chain->elements, v->name) ||
          is_relationship_or_path_variable_of(m, v->name)) {
        return;
      }
      if (std::find(keys.begin(), keys.end(), v->name) == keys.end()) keys.push_back(v->name);
    }
  }
  if (keys.empty() || m.first_match_keys == keys) return;
  if (!walk_stops_early(*chain, keys)) {
    // A single pattern may pay walked from its other end (the start node chosen for it may
    // have turned it around), where the order of its matches cannot show.
    if (m.patterns.size() != 1 || !pattern_walk_may_reverse(clauses, 0, 0)) return;
    // Turned round it starts at its last node: never where that reads more rows than the start
    // chosen for it (one bound node against every node of a label).
    const Predicate* where = nullptr;
    if (const auto* w = clauses[1].as<Clause::Where>()) where = &w->clause.predicate;
    const Pattern& ahead = m.patterns[0];
    if (!start_no_dearer(*ahead.elements.back().node(), *ahead.elements.front().node(), ctx.graph,
                         ctx.outer_bound, where)) {
      return;
    }
    Pattern back = ahead;
    reverse_pattern_walk(back);
    const std::optional<FirstMatchChain> other = first_match_chain({back});
    if (!other || !walk_stops_early(*other, keys)) return;
    m.patterns[0] = std::move(back);
  }
  m.first_match_keys = std::move(keys);
  if (grouping && folded_by_with) keep_grouping_keys(with->clause);
}

}  // namespace tovlex::cypher
