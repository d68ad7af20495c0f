#include "engine/languages/cypher/planner/later_pattern_checks.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/tree_walk.h"

namespace tovlex::cypher {
namespace {

std::size_t hops(const Pattern& p) {
  std::size_t n = 0;
  for (const PatternElement& e : p.elements) n += e.edge() != nullptr ? 1 : 0;
  return n;
}

void add_names(const Pattern& p, NameSet& out) {
  for (const PatternElement& e : p.elements) {
    if (const NodePattern* n = e.node(); n != nullptr && n->variable) out.insert(*n->variable);
    if (const EdgePattern* r = e.edge(); r != nullptr && r->variable) out.insert(*r->variable);
  }
}

// The later pattern k qualifies when it is one hop, its end at `start` and its other node filtered
// by a map that reads only what came before the clause, and it shares no other name with the
// clause or what came before it.
bool qualifies(const MatchClause& m, std::size_t k, const std::string& start, const NameSet& scope) {
  const Pattern& p = m.patterns[k];
  if (p.elements.size() != 3) return false;
  const NodePattern* a = p.elements[0].node();
  const EdgePattern* r = p.elements[1].edge();
  const NodePattern* b = p.elements[2].node();
  if (a == nullptr || r == nullptr || b == nullptr || r->var_length) return false;
  const NodePattern* far = nullptr;
  if (a->variable == start && b->variable != start) far = b;
  if (b->variable == start && a->variable != start) far = a;
  if (far == nullptr || !far->properties || far->properties->empty()) return false;
  // Checked when only the start is bound, its maps may read nothing else of the clause.
  NameSet reads;
  collect_pattern_map_reads(p.elements, reads);
  for (const std::string& v : reads) {
    if (!scope.contains(v)) return false;
  }
  NameSet others;
  for (std::size_t q = 0; q < m.patterns.size(); ++q) {
    if (q != k) add_names(m.patterns[q], others);
  }
  NameSet own;
  add_names(p, own);
  own.erase(start);
  for (const std::string& v : own) {
    if (others.contains(v) || scope.contains(v)) return false;
  }
  return true;
}

}  // namespace

bool check_later_pattern_at_start(MatchClause& m, const NameSet& scope) {
  if (m.patterns.size() < 2 || !m.path_assignments.empty() || !m.early_checks.empty()) return false;
  if (m.limit_hint || m.distinct_limit_hint || m.distinct_node_hint) return false;
  Pattern& first = m.patterns.front();
  const NodePattern* head = first.elements.empty() ? nullptr : first.elements.front().node();
  if (head == nullptr || !head->variable || scope.contains(*head->variable) || hops(first) < 2) return false;
  // A row dropped early never meets the later patterns' maps: they must not be able to fail.
  if (any_pattern_property_expression(m.patterns, [](const Expression& e) { return expression_may_fail(e); })) {
    return false;
  }
  const std::string start = *head->variable;
  std::optional<std::size_t> later;
  for (std::size_t k = 1; k < m.patterns.size() && !later; ++k) {
    if (qualifies(m, k, start, scope)) later = k;
  }
  if (!later) return false;
  Predicate::Exists exists;
  exists.patterns.push_back(m.patterns[*later]);
  exists.pattern_groups.assign(1, 0);
  // The first pattern cut after its start node: the start alone, then the walk from it.
  Pattern alone;
  alone.elements.push_back(first.elements.front());
  first.elements.front() = PatternElement{NodePattern{start}};
  m.patterns.insert(m.patterns.begin(), std::move(alone));
  m.early_checks.push_back(EarlyCheck{Predicate(std::move(exists)), {start}, /*drop_on_false=*/true,
                                      /*drop_on_null=*/true, /*may_fail=*/false});
  return true;
}

}  // namespace tovlex::cypher
