#include "engine/languages/cypher/planner/first_match_keys.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/planner/distinct_upstream.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

// The node variables of the pattern, and whether some relationship or node lies beyond them.
bool is_node_variable_of(const Pattern& p, const std::string& name) {
  return std::any_of(p.elements.begin(), p.elements.end(), [&](const PatternElement& e) {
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

bool is_bare(const NodePattern& n) {
  return !n.node_type && n.extra_labels.empty() && !n.alt_labels && !n.properties && n.label_params.empty();
}

// The patterns of one MATCH as one chain, where each pattern after the first goes on from the
// node the chain so far ends at, or is just a node the chain binds (which adds nothing). The
// clause's matches are then the chain's: one match never repeats a relationship across its
// patterns either, and each match of the patterns so far is extended in turn.
std::optional<Pattern> patterns_as_one_chain(const std::vector<Pattern>& patterns) {
  Pattern chain = patterns[0];
  for (std::size_t k = 1; k < patterns.size(); ++k) {
    const std::vector<PatternElement>& elements = patterns[k].elements;
    const NodePattern* head = elements.empty() ? nullptr : elements.front().node();
    if (head == nullptr || !head->variable) return std::nullopt;
    if (elements.size() == 1) {
      // A node the chain binds: its labels and properties go to a place of the chain that has
      // none of its own.
      if (!is_node_variable_of(chain, *head->variable)) return std::nullopt;
      if (is_bare(*head)) continue;
      bool placed = false;
      for (PatternElement& e : chain.elements) {
        const NodePattern* n = e.node();
        if (n == nullptr || n->variable != head->variable) continue;
        if (*n == *head) {
          placed = true;
          break;
        }
        if (is_bare(*n)) {
          e = elements.front();
          placed = true;
          break;
        }
      }
      if (!placed) return std::nullopt;
      continue;
    }
    const NodePattern* tail = chain.elements.back().node();
    if (tail == nullptr || !tail->variable || *tail->variable != *head->variable) return std::nullopt;
    if (!is_bare(*head) && *head != *tail) {
      if (!is_bare(*tail)) return std::nullopt;
      chain.elements.back() = elements.front();
    }
    chain.elements.insert(chain.elements.end(), elements.begin() + 1, elements.end());
  }
  return chain;
}

// Whether the WITH at `j` aggregates, has no WHERE, and nothing after it reads what its
// aggregates give (no `*` projection, no subquery clause that might).
bool aggregates_unread(const std::vector<Clause>& clauses, std::size_t j) {
  const WithClause& w = clauses[j].as<Clause::With>()->clause;
  if (w.where_clause) return false;
  NameSet outputs;
  for (const ReturnItem& item : w.items) {
    if (item.expression.is<Expression::Star>()) return false;
    if (!executor::expression_contains_aggregate(item.expression)) continue;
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
// an earlier row reached makes no row.
void keep_first_optional_match_per_key(std::vector<Clause>& clauses) {
  NameSet scope;
  for (std::size_t k = 0; k + 1 < clauses.size(); ++k) {
    auto* o = clauses[k].as<Clause::OptionalMatch>();
    const NameSet before = scope;
    update_scope_after_clause(scope, clauses[k]);
    if (o == nullptr || k == 0) continue;
    MatchClause& m = o->clause;
    if (m.patterns.size() != 1 || m.patterns[0].elements.size() < 3 || !m.path_assignments.empty() ||
        m.limit_hint || m.distinct_limit_hint || m.distinct_node_hint || m.where_clause ||
        !m.node_anchors.empty()) {
      continue;
    }
    // Rows one per start node (WITH DISTINCT of it just before): no two rows could share
    // the matches of one run, so none is lost by matching each row on its own.
    const std::string* v = single_distinct_variable(clauses[k + 1]);
    const std::string* from = single_distinct_variable(clauses[k - 1]);
    const NodePattern* first = m.patterns[0].elements.front().node();
    if (from == nullptr || first == nullptr || !first->variable || *first->variable != *from) continue;
    const NodePattern* last = m.patterns[0].elements.back().node();
    if (v == nullptr || last == nullptr || !last->variable || *last->variable != *v ||
        before.contains(*v) || is_relationship_or_path_variable_of(m, *v)) {
      continue;
    }
    if (m.first_match_keys != std::vector<std::string>{*v}) m.first_match_keys = {*v};
  }
}

}  // namespace

void keep_first_match_per_key(CypherQuery& q, const PassContext& ctx) {
  if (!ctx.outer_bound.empty() || !ctx.imported.empty()) return;
  auto& clauses = q.clauses;
  if (clauses.size() < 2) return;
  keep_first_optional_match_per_key(clauses);
  auto* match = clauses[0].as<Clause::Match>();
  if (match == nullptr) return;
  MatchClause& m = match->clause;
  // One chain: the WHERE after it then filters each match as the walk makes it.
  if (m.patterns.empty() || !m.path_assignments.empty() || m.limit_hint || m.distinct_limit_hint ||
      m.where_clause || !m.node_anchors.empty()) {
    return;
  }
  const std::optional<Pattern> chain = patterns_as_one_chain(m.patterns);
  if (!chain || chain->elements.size() < 3) return;
  std::size_t j = 1;
  if (clauses[j].is<Clause::Where>()) ++j;
  if (j >= clauses.size()) return;
  auto* with = clauses[j].as<Clause::With>();
  if (with == nullptr || with->clause.group_limit_hint) return;
  // A grouping whose aggregates nothing after it reads keeps one row per distinct key, in the
  // order of their first rows: the DISTINCT projection of its keys.
  const bool grouping = !with->clause.distinct && aggregates_unread(clauses, j);
  if (!with->clause.distinct && !grouping) return;
  std::vector<std::string> keys;
  for (const ReturnItem& item : with->clause.items) {
    if (grouping && executor::expression_contains_aggregate(item.expression)) continue;
    const auto* v = item.expression.as<Expression::Variable>();
    if (v == nullptr || !is_node_variable_of(*chain, v->name) ||
        is_relationship_or_path_variable_of(m, v->name)) {
      return;
    }
    if (std::find(keys.begin(), keys.end(), v->name) == keys.end()) keys.push_back(v->name);
  }
  if (keys.empty() || m.first_match_keys == keys) return;
  // Only where the walk may stop early: hops beyond the last key, or two keys at the last two
  // nodes (a node's last hop then reaches a known number of them). Else every match is walked
  // anyway, which the breadth-first matcher does faster.
  const std::vector<PatternElement>& elements = chain->elements;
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
                        std::find(keys.begin(), keys.end(), *before->variable) != keys.end();
  if (depth + 1 >= elements.size() && !last_two) return;
  if (m.patterns.size() > 1) m.patterns = {*chain};
  m.first_match_keys = std::move(keys);
  if (grouping) keep_grouping_keys(with->clause);
}

}  // namespace tovlex::cypher
