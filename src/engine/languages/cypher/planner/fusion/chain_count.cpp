#include "engine/languages/cypher/planner/fusion/chain_count.h"

#include <string>
#include <vector>

#include "engine/languages/cypher/ast/conjuncts.h"
#include "engine/languages/cypher/planner/cardinality_estimate.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

// Two fixed hops from a start with a label and a property map (the WHERE's conditions on it
// pushed there): the walk finds the starts by the node scan and walks only from them, where the
// counted parts would take the second hop apart and count it again for every row of the first.
// The walk is taken only while the start's conditions keep at most three in four of its label's
// nodes, as the planner estimates them: from nearly all of them, the counted parts, which count
// each node's second hop once, answer sooner (below that, and on the query pool, the walk does).
constexpr std::uint64_t kWalkedStartsOf = 3;
constexpr std::uint64_t kWalkedStartsIn = 4;

bool fixed_chain_from_filtered_start(const std::vector<PatternElement>& el, const PlanningGraphView& graph) {
  if (el.size() != 5) return false;
  const NodePattern& start = *el.front().node();
  if (!start.node_type || !start.properties || start.properties->empty()) return false;
  // The nodes of the label, counted as the estimate counts them: those of its type and those of
  // other types that carry it as a secondary label.
  const std::uint64_t nodes = saturating_add_rows(graph.nodes_in_type(*start.node_type),
                                                  graph.nodes_with_secondary_label(*start.node_type));
  // A graph that does not tell its nodes keeps the walk.
  if (nodes == 0) return true;
  // The WHERE's conditions on the start are in its map by now (and stay in the WHERE too).
  const std::uint64_t kept = estimate_node_cardinality(start, graph);
  return kept != kUnknownRows &&
         saturating_mul_rows(kept, kWalkedStartsIn) <= saturating_mul_rows(nodes, kWalkedStartsOf);
}

bool returns_count_star_alone(const ReturnClause& r) {
  if (r.distinct || r.having || r.items.size() != 1) return false;
  const auto* f = r.items.front().expression.as<Expression::FunctionCall>();
  return f != nullptr && !f->distinct && ascii_iequals(f->name, "count") && f->args.size() == 1 &&
         f->args.front().is<Expression::Star>();
}

// A node the walk tests by itself: labels the executor tests node by node, a property map that
// reads nothing but constants and parameters.
bool walk_node_ok(const NodePattern& n) {
  return n.label_params.empty() && node_properties_self_contained(n);
}

bool walk_hop_ok(const EdgePattern& e) {
  return !(e.properties && !e.properties->empty()) && !e.edge_filter && e.type_params.empty();
}

bool is_count_star(const Expression& e) {
  const auto* f = e.as<Expression::FunctionCall>();
  return f != nullptr && !f->distinct && ascii_iequals(f->name, "count") && f->args.size() == 1 &&
         f->args.front().is<Expression::Star>();
}

// The chain the walk counts: `m` with the WHERE `where` (when not null) folded in, or nothing
// when the walk does not answer its matches. `ends` takes the variables of its two end nodes.
std::optional<MatchClause> walked_chain(const PlanningGraphView& graph, const MatchClause& m,
                                        const WhereClause* where,
                                        std::vector<std::optional<std::string>>& ends) {
  std::optional<MatchClause> out = chain_with_node_conditions(m, where);
  if (!out) return std::nullopt;
  const std::vector<PatternElement>& el = m.patterns.front().elements;
  bool long_walk = false;
  for (const PatternElement& e : el) {
    if (e.edge() != nullptr && e.edge()->var_length) long_walk = long_walk || e.edge()->var_length->max >= 2;
  }
  if (!long_walk && !fixed_chain_from_filtered_start(el, graph)) return std::nullopt;
  ends = {el.front().node()->variable, el.back().node()->variable};
  return out;
}

}  // namespace

std::optional<MatchClause> chain_with_node_conditions(const MatchClause& m, const WhereClause* where) {
  if (m.patterns.size() != 1 || !m.path_assignments.empty() || m.limit_hint ||
      m.distinct_node_hint || m.distinct_limit_hint || !m.first_match_keys.empty() ||
      m.where_clause || !m.node_anchors.empty() || m.where_on_first_pattern ||
      !m.early_checks.empty())
    return std::nullopt;
  const std::vector<PatternElement>& el = m.patterns.front().elements;
  if (el.size() < 3 || el.size() % 2 == 0) return std::nullopt;
  NameSet variables;
  NameSet node_variables;
  for (std::size_t i = 0; i < el.size(); ++i) {
    const bool node_place = i % 2 == 0;
    if (node_place != el[i].is_node()) return std::nullopt;
    const std::optional<std::string>& v =
        node_place ? el[i].node()->variable : el[i].edge()->variable;
    if (v && !variables.insert(*v).second) return std::nullopt;
    if (node_place) {
      if (!walk_node_ok(*el[i].node())) return std::nullopt;
      if (v) node_variables.insert(*v);
      continue;
    }
    const EdgePattern& e = *el[i].edge();
    if (!walk_hop_ok(e)) return std::nullopt;
    const std::uint64_t min = e.var_length ? e.var_length->min : 1;
    const std::uint64_t max = e.var_length ? e.var_length->max : 1;
    if (max < min) return std::nullopt;
  }

  MatchClause out = m;
  if (where != nullptr) {
    std::vector<const Predicate*> operands;
    append_conjuncts(where->predicate, operands);
    for (const Predicate* p : operands) {
      NameSet read;
      collect_predicate_variables(*p, read);
      if (read.size() != 1 || !node_variables.contains(*read.begin())) return std::nullopt;
      if (predicate_may_fail(*p) || predicate_calls_volatile(*p)) return std::nullopt;
    }
    out.where_clause = *where;
  }
  return out;
}

bool node_properties_self_contained(const NodePattern& n) {
  if (!n.properties) return true;
  for (const auto& [key, matcher] : *n.properties) {
    (void)key;
    if (matcher.as<PropertyMatcher::EqualsVar>() != nullptr ||
        matcher.as<PropertyMatcher::EqualsNodeProp>() != nullptr ||
        matcher.as<PropertyMatcher::EqualsExpr>() != nullptr)
      return false;
  }
  return true;
}

std::optional<Clause::FusedMatchReturnAggregate> chain_count_fusion(const PlanningGraphView& graph,
                                                                    const MatchClause& m,
                                                                    const WhereClause* where,
                                                                    const ReturnClause& r) {
  if (!returns_count_star_alone(r)) return std::nullopt;
  std::vector<std::optional<std::string>> ends;
  std::optional<MatchClause> chain = walked_chain(graph, m, where, ends);
  if (!chain) return std::nullopt;
  Clause::FusedMatchReturnAggregate fused{std::move(*chain), r, std::nullopt, std::nullopt, false};
  fused.chain_walk = true;
  return fused;
}

std::optional<Clause::FusedMatchWithAggregate> chain_group_count_fusion(const PlanningGraphView& graph,
                                                                        const MatchClause& m,
                                                                        const WhereClause* where,
                                                                        const WithClause& w) {
  if (w.distinct || w.where_clause || w.group_limit_hint || w.items.size() != 2) return std::nullopt;
  const auto* key = w.items[0].expression.as<Expression::Variable>();
  if (key == nullptr || (w.items[0].alias && *w.items[0].alias != key->name) ||
      !w.items[1].alias || !is_count_star(w.items[1].expression) ||
      *w.items[1].alias == key->name)
    return std::nullopt;
  std::vector<std::optional<std::string>> ends;
  std::optional<MatchClause> chain = walked_chain(graph, m, where, ends);
  if (!chain || (ends[0] != key->name && ends[1] != key->name)) return std::nullopt;
  Clause::FusedMatchWithAggregate fused{std::move(*chain), w, std::nullopt, std::nullopt, false};
  fused.chain_walk = true;
  return fused;
}

}  // namespace tovlex::cypher
