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
// pass. The WHERE evaluates its conjuncts in order and stops at the first false one, so c is
// taken only where no conjunct before it may fail or calls something volatile, c itself neither
// and matching no pattern, and the MATCH's patterns hold no property maps (which could fail on
// the rows left out). Where a conjunct after c may fail, a null c lets the WHERE go on to it: c
// then moves as `c IS NULL OR c`, dropping only the rows it is false on, and stays in the WHERE
// for the rows it is null on. Filtering keeps the order of the rows.
//
// The same holds for a FILTER of the rows of an OPTIONAL MATCH after a MATCH: each row before
// the OPTIONAL MATCH gives at least one row, all with its values, so c drops them all or none.
// There nothing in the FILTER may fail.
void hoist_where_over_match(CypherQuery& q, const PassContext& ctx);

}  // namespace tovlex::cypher
