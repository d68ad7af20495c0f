// Rows that a later DISTINCT projection would fold together are folded before the matches that
// multiply them.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {

// A grouping WITH of nodes and relationships whose aggregates are counts that cannot fail and
// that nothing after it reads becomes the DISTINCT projection of its keys where a MATCH or
// OPTIONAL MATCH follows it: the same rows in the same order, folded by the entities alone.
// Before a RETURN DISTINCT or WITH DISTINCT without aggregates, or a projection whose aggregates
// are all min, max or DISTINCT ones, walks back over the clauses that
// turn each row into rows of its own (MATCH, OPTIONAL MATCH, WHERE, UNWIND and projections):
//  - a WITH on the way keeps one row per distinct projection; an aggregating one whose
//    aggregates nothing after it reads becomes the DISTINCT projection of its grouping keys. Its
//    values are nodes and relationships, or, for a plain WITH right before a DISTINCT projection
//    without aggregates, values that projection shows only as columns of their own;
//  - a MATCH or OPTIONAL MATCH on the way, after the first clause, gets a WITH DISTINCT of the
//    variables the clauses from it on read, so that it runs once per distinct binding of them.
// Repeats of a row only repeat the rows made from it, which the DISTINCT drops, and the first
// row of each kind comes in the same place: the result and its order stay as they were.
void push_distinct_upstream(CypherQuery& q, const PassContext& ctx);

// A projection whose result stays the same when some of its rows come more than once: a
// DISTINCT one, or one that groups with min, max and DISTINCT aggregates alone.
bool distinct_consumer(const Clause& c);

// Makes a grouping WITH the DISTINCT projection of its keys, its aggregates dropped: what it
// gives when nothing after it reads them.
void keep_grouping_keys(WithClause& w);

}  // namespace tovlex::cypher
