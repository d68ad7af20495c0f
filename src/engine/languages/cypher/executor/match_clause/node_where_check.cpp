#include "engine/languages/cypher/executor/match_clause/node_where_check.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/expansion.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/planner/first_match_keys.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// Whether `conjunct`, reading only the node at `node`, is judged on every node that pattern
// lets it bind without failing.
bool fails_on_no_node(const CypherExecutor& exec, const PatternMatcher& m, const PatternElement& node,
                      const Predicate& conjunct) {
  const std::vector<PatternElement> one{node};
  const NodePattern& pattern = *one[0].node();
  NodeScanResult scanned = m.graph->scan_nodes_indexed(matcher_scan_context(m), pattern);
  if (!scanned.ok()) return false;
  std::uint64_t steps = 0;
  ResultRow row;
  for (const std::uint32_t id : scanned.nodes) {
    if (++steps % kExpansionCheckInterval == 0 && m.limit_failure()) return false;
    const PatternMatch match = m.make_initial_match(pattern, id);
    row = ResultRow{};
    bind_match_into_row(exec, row, match, one, false);
    try {
      (void)exec.evaluate_predicate(conjunct, row);
    } catch (const EngineError&) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool where_on_one_node_never_fails(const CypherExecutor& exec, const std::vector<PatternElement>& elements,
                                   const Predicate& where) {
  const std::optional<std::vector<NodeConjunct>> conjuncts = fallible_node_conjuncts(elements, where);
  if (!conjuncts) return false;
  const NodeBindingList outer;
  PatternMatcher m;
  set_up_for_statement(m, exec, outer);
  // Where a variable is written at several places, the nodes its first place lets it bind
  // include every node a match binds it to.
  return std::all_of(conjuncts->begin(), conjuncts->end(), [&](const NodeConjunct& c) {
    return fails_on_no_node(exec, m, elements[c.at], *c.conjunct);
  });
}

}  // namespace tovlex::cypher
