// The rows of a join under an OR, for a projection that does not see repeats, made one side of
// the OR at a time.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {

// A statement of MATCH clauses, a WHERE one of whose conjuncts is an OR, and a RETURN that gives
// the same answer when some of its rows come more than once (RETURN DISTINCT, or min, max and
// DISTINCT aggregates alone), then at most an ORDER BY: judged on the joined rows, the OR keeps
// the join whole, where each of its sides alone would drop rows of one MATCH before the join
// (pushed into the pattern, or folded by the WITH DISTINCT put before the next MATCH). Becomes
//   CALL { MATCH ... WHERE rest AND side1 RETURN DISTINCT v...
//          UNION ALL MATCH ... WHERE rest AND side2 RETURN DISTINCT v... } RETURN ...
// with v the variables the RETURN and the ORDER BY read, each part planned as a statement of its
// own: a row where both sides hold comes twice, which the RETURN does not see. Only where
// nothing in the WHERE or the patterns' maps may fail or changes from call to call, the OR reads
// the nodes of more than one MATCH while each side holds a condition that reads those of one
// MATCH alone, and the statement is no subquery body. True where the statement was rewritten.
bool split_or_sides_apart(CypherQuery& q, const PassContext& ctx);

}  // namespace tovlex::cypher
