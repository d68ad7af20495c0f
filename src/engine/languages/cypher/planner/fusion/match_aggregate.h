// MATCH ... RETURN/WITH that groups a one- or two-hop pattern by one of its end nodes and counts.
//
// MATCH (a:Person)-[:KNOWS]->(b) RETURN a, count(b) AS n is answered by counting each candidate
// a's relationships instead of binding a row per match. Three passes recognise such statements:
// fuse_match_return_aggregate (MATCH + RETURN at the head of the statement, with a following
// ORDER BY <count> LIMIT k attached as an exact top-k, or as a pruning hint when the ORDER BY has
// further keys), fuse_match_with_aggregate (MATCH + WITH, also with a second MATCH that counts from
// the group node) and fuse_match_with_aggregate_top_k (a RETURN ... ORDER BY <count> LIMIT k after
// the fused WITH). A RETURN of nothing but count(DISTINCT o) of one end o is fused too, when
// every relationship has a direction and o carries no property map. They fuse only what the
// fused executors answer exactly as the plain plan: a MATCH that carries a condition, a path
// variable, a pushed-down hint (other than DISTINCT on the counted o) or node anchors, or a label
// that must be tested node by node, keeps the plain plan.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// True as soon as a variable of a node or relationship element is seen a second time.
bool pattern_has_repeated_variable(const std::vector<PatternElement>& elements);

// The name of the first item that is a bare variable and holds no aggregate call.
std::optional<std::string> first_group_variable(const std::vector<ReturnItem>& items);

}  // namespace tovlex::cypher
