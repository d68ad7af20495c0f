/*
 * Decides, from the pattern's shape and the graph's node counts, whether a later chain is better
 * counted from its second node. The shape tests come first; only a chain that passes them has the
 * earlier clauses searched for its start node's label and the two labels' sizes compared. Nothing
 * is changed, and a case that does not fit gives false.
 */
#include "engine/languages/cypher/planner/middle_tail.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tovlex::cypher::count_only {
namespace {

constexpr std::uint64_t kSharedMiddle = 4;

// The one label an earlier MATCH or OPTIONAL MATCH gives the node variable `v`.
std::optional<std::string> earlier_label(const std::vector<Clause>& clauses, std::size_t k, const std::string& v) {
  std::optional<std::string> out;
  for (std::size_t i = 0; i < k; ++i) {
    const MatchClause* m = nullptr;
    if (const auto* x = clauses[i].as<Clause::Match>()) m = &x->clause;
    if (const auto* x = clauses[i].as<Clause::OptionalMatch>()) m = &x->clause;
    if (m == nullptr) continue;
    for (const Pattern& p : m->patterns) {
      for (const PatternElement& e : p.elements) {
        const NodePattern* n = e.node();
        if (n == nullptr || n->variable != v || !n->node_type) continue;
        // Two different labels for `v` give no answer, just like no label; the same label repeated
        // is fine.
        if (out && *out != *n->node_type) return std::nullopt;
        out = n->node_type;
      }
    }
  }
  return out;
}

}  // namespace

bool counted_from_the_middle(const std::vector<Clause>& clauses, std::size_t k, const MatchClause& m,
                             const NameSet& scope, const PlanningGraphView& graph) {
  if (m.patterns.size() != 1 || !m.path_assignments.empty()) return false;
  const auto& elements = m.patterns[0].elements;
  // Three hops, the first and two beyond y, take 3 relationships and 4 nodes: 7 elements.
  if (elements.size() < 7) return false;
  const NodePattern* x = elements[0].node();
  const EdgePattern* a = elements[1].edge();
  const NodePattern* y = elements[2].node();
  if (x == nullptr || a == nullptr || y == nullptr || !x->variable || !scope.contains(*x->variable)) return false;
  if (!y->variable || scope.contains(*y->variable) || !y->node_type || !y->extra_labels.empty() ||
      y->alt_labels || !y->label_params.empty()) {
    return false;
  }
  if (a->var_length || !a->type_params.empty()) return false;
  const std::optional<std::string> x_label = earlier_label(clauses, k, *x->variable);
  if (!x_label) return false;
  const std::uint64_t ys = graph.nodes_in_type(*y->node_type);
  // With 100 nodes under y's label, x's needs at least 400. The test for zero is needed because 0
  // * 4 would pass the comparison.
  return ys > 0 && ys * kSharedMiddle <= graph.nodes_in_type(*x_label);
}

}  // namespace tovlex::cypher::count_only
