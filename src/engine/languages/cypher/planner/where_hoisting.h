// Conditions of a MATCH's WHERE, or of a FILTER after an OPTIONAL MATCH, that read only what the
// clauses before it bind, judged before that MATCH.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {

// In MATCH ... WHERE a MATCH ... WHERE b AND c, where c reads only variables bound before the
// second MATCH, c decides a row before the second MATCH extends it: the rows it drops would give
// only rows it drops. It moves to the end of the WHERE before that MATCH (a WHERE of its own
// after the first MATCH where there is none), so the second MATCH runs only for the rows that
// pass. Taken only where nothing can fail on the rows left out: neither the WHERE it leaves nor
// the MATCH's patterns (which hold no property maps) nor c itself, and c calls nothing volatile
// and matches no pattern. Filtering keeps the order of the rows.
//
// The same holds for a FILTER of the rows of an OPTIONAL MATCH after a MATCH: each row before
// the OPTIONAL MATCH gives at least one row, all with its values, so c drops them all or none.
void hoist_where_over_match(CypherQuery& q, const PassContext& ctx);

}  // namespace tovlex::cypher
