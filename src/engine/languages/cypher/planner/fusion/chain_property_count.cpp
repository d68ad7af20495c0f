#include "engine/languages/cypher/planner/fusion/chain_property_count.h"

#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/planner/cardinality_estimate.h"
#include "engine/languages/cypher/planner/fusion/chain_count.h"
#include "engine/languages/cypher/planner/join_order.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {
namespace property_chain {

using E = Expression;

// The types a hop names, or nothing when it admits every type.
std::optional<std::vector<std::string>> hop_types(const EdgePattern& e) {
  if (e.connection_types && !e.connection_types->empty()) return *e.connection_types;
  if (e.connection_type) return std::vector<std::string>{*e.connection_type};
  return std::nullopt;
}

// Every hop of fixed length with types of its own: no match can then cross one relationship
// twice, and two or more hops.
bool hops_apart(const std::vector<PatternElement>& el) {
  absl::flat_hash_set<std::string> seen;
  std::size_t hops = 0;
  for (const PatternElement& e : el) {
    const EdgePattern* edge = e.edge();
    if (edge == nullptr) continue;
    ++hops;
    if (edge->var_length) return false;
    std::optional<std::vector<std::string>> types = hop_types(*edge);
    if (!types) return false;
    absl::flat_hash_set<std::string> own(types->begin(), types->end());
    for (const std::string& t : own) {
      if (!seen.insert(t).second) return false;
    }
  }
  return hops >= 2;
}

bool counts_every_match(const E::FunctionCall& f, const absl::flat_hash_set<std::string>& vars) {
  if (f.distinct || f.args.size() != 1 || !ascii_iequals(f.name, "count")) return false;
  const Expression& arg = f.args.front();
  if (arg.is<E::Star>()) return true;
  const auto* v = arg.as<E::Variable>();
  return v != nullptr && vars.contains(v->name);
}

}  // namespace property_chain
}  // namespace

std::optional<Clause::FusedMatchReturnAggregate> chain_property_count_fusion(
    const PlanningGraphView& graph, const MatchClause& m, const WhereClause* where,
    const ReturnClause& r) {
  using namespace property_chain;
  if (r.distinct || r.having || r.items.size() < 2) return std::nullopt;
  std::optional<MatchClause> chain = chain_with_node_conditions(m, where);
  if (!chain) return std::nullopt;
  const std::vector<PatternElement>& el = chain->patterns.front().elements;
  if (!hops_apart(el)) return std::nullopt;
  absl::flat_hash_set<std::string> node_vars;
  absl::flat_hash_set<std::string> vars;
  for (const PatternElement& e : el) {
    const std::optional<std::string>& v = e.node() != nullptr ? e.node()->variable : e.edge()->variable;
    if (!v) continue;
    vars.insert(*v);
    if (e.node() != nullptr) node_vars.insert(*v);
  }
  std::optional<std::string> group;
  std::size_t keys = 0;
  std::size_t counts = 0;
  for (const ReturnItem& item : r.items) {
    if (executor::expression_contains_aggregate(item.expression)) {
      const auto* f = item.expression.as<E::FunctionCall>();
      if (f == nullptr || !counts_every_match(*f, vars)) return std::nullopt;
      ++counts;
      continue;
    }
    const auto* p = item.expression.as<E::PropertyAccess>();
    if (p == nullptr || !node_vars.contains(p->variable) || (group && *group != p->variable))
      return std::nullopt;
    group = p->variable;
    ++keys;
  }
  if (keys == 0 || counts == 0) return std::nullopt;
  // The keyed node is an end of the chain. The walk goes toward it from the other end, adding
  // up the ways to each node, unless an index pins the keyed end and not the other: the ways on
  // from the few keyed nodes are then counted instead.
  const NodePattern& first = *el.front().node();
  const NodePattern& last = *el.back().node();
  const bool keyed_first = first.variable == group;
  if (!keyed_first && last.variable != group) return std::nullopt;
  const NodePattern& keyed = keyed_first ? first : last;
  const NodePattern& other = keyed_first ? last : first;
  const bool from_keyed =
      node_pattern_is_index_anchored(keyed, graph, {}) && !node_pattern_is_index_anchored(other, graph, {});
  if (from_keyed != keyed_first) reverse_pattern_walk(chain->patterns.front());
  Clause::FusedMatchReturnAggregate fused{std::move(*chain), r, std::nullopt, std::nullopt, false};
  fused.chain_walk = true;
  return fused;
}

}  // namespace tovlex::cypher
