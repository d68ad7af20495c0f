// A later pattern of one MATCH that meets the first pattern only at the node the first starts
// from, and has a node filtered by a property map of its own, is likely to rule most start nodes
// out. The first pattern is then cut after its start node, and an EXISTS { } of the later
// pattern checks each start node before the rest of the first pattern is walked from it. The
// join still matches the later pattern in its place, so the rows and their order are those of
// the clause as written: the check only drops start nodes that no row could come from.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

// `scope` is what the clauses before the MATCH bind. True when it changed the clause.
bool check_later_pattern_at_start(MatchClause& m, const NameSet& scope);

}  // namespace tovlex::cypher
