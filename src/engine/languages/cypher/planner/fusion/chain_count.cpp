#include "engine/languages/cypher/planner/fusion/chain_count.h"

#include <string>
#include <vector>

#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

// The operands of the top-level AND chain.
void and_operands(const Predicate& p, std::vector<const Predicate*>& out) {
  if (const auto* conj = p.as<Predicate::And>()) {
    and_operands(*conj->left, out);
    and_operands(*conj->right, out);
    return;
  }
  out.push_back(&p);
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
  if (!n.label_params.empty()) return false;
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

bool walk_hop_ok(const EdgePattern& e) {
  return !(e.properties && !e.properties->empty()) && !e.edge_filter && e.type_params.empty();
}

}  // namespace

std::optional<Clause::FusedMatchReturnAggregate> chain_count_fusion(const PlanningGraphView&,
                                                                    const MatchClause& m,
                                                                    const WhereClause* where,
                                                                    const ReturnClause& r) {
  if (!returns_count_star_alone(r)) return std::nullopt;
  if (m.patterns.size() != 1 || !m.path_assignments.empty() || m.limit_hint ||
      m.distinct_node_hint || m.distinct_limit_hint || !m.first_match_keys.empty() ||
      m.where_clause || !m.node_anchors.empty() || m.where_on_first_pattern ||
      !m.early_checks.empty())
    return std::nullopt;
  const std::vector<PatternElement>& el = m.patterns.front().elements;
  if (el.size() < 3 || el.size() % 2 == 0) return std::nullopt;
  NameSet variables;
  NameSet node_variables;
  std::uint64_t steps = 0;
  bool long_walk = false;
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
    if (max < min || max > kChainCountHopSteps) return std::nullopt;
    steps += max;
    long_walk = long_walk || max >= 2;
  }
  if (!long_walk || steps > kChainCountSteps) return std::nullopt;

  Clause::FusedMatchReturnAggregate fused{m, r, std::nullopt, std::nullopt, false};
  fused.chain_walk = true;
  if (where != nullptr) {
    std::vector<const Predicate*> operands;
    and_operands(where->predicate, operands);
    for (const Predicate* p : operands) {
      NameSet read;
      collect_predicate_variables(*p, read);
      if (read.size() != 1 || !node_variables.contains(*read.begin())) return std::nullopt;
      if (predicate_may_fail(*p) || predicate_calls_volatile(*p)) return std::nullopt;
    }
    fused.match_clause.where_clause = *where;
  }
  return fused;
}

}  // namespace tovlex::cypher
