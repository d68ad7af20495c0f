// A later MATCH of one chain whose matches are counted from the node its first hop reaches.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/planning_graph_view.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher::count_only {

// Whether the matches of `m` (clauses[k]), one chain (x)-[a]-(y)-... from a node x an earlier
// clause binds with a label, with two hops or more beyond y, a new node of one label, are better
// counted from y than from x: a count is answered once per binding of what it reads, and x's
// label holds at least kSharedMiddle times as many nodes as y's, so a count from y walks the
// rest of the chain for far fewer bindings than one from x, which walks it again for each x
// that reaches the same y. The first hop is then kept in the match.
bool counted_from_the_middle(const std::vector<Clause>& clauses, std::size_t k, const MatchClause& m,
                             const NameSet& scope, const PlanningGraphView& graph);

}  // namespace tovlex::cypher::count_only
