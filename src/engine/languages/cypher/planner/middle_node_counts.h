// A second MATCH of two hops meeting at a middle node, whose rows are only counted per far node,
// is counted through the middle node instead of walked.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {

// MATCH A MATCH (x)-[a]-(m)-[b]-(y) [WITH y] RETURN <keys of y>, <counts>, where A is the first
// clause (one MATCH, each of its patterns holding the node x), m and y are new names, nothing
// after the second MATCH reads anything but y, and the RETURN counts its rows (count(*),
// count(v), exact sums, min, max) under an ORDER BY over every column or as one group. Each
// row of the second MATCH then counts as the rows of A at x; per middle node the rows are
// added up once, and each far node takes the sums of the middle nodes it reaches:
//   MATCH A WITH x, count(*) AS w0
//   MATCH (x)-[a]-(m) WITH m, sum(w0) AS w1
//   MATCH (m)-[b]-(y) WITH y, w1 - COUNT { A with x as y } AS w2 WHERE w2 > 0
//   RETURN ... (counting w2 per row)
// One match never uses a relationship twice: where b may be a (the same types, the hops both
// towards the middle node or both away from it, so that a = b means x = y), the rows that
// reach m through b itself are taken off, the count of A at x = y. Types that cannot meet take
// nothing off. Hops of any other form (variable length, named, with property filters, of types
// that only overlap, towards the middle from one side and away from it on the other) are left
// as they are. The groups of the RETURN then see their rows in another order: equal keys (and
// the values min and max keep) show the form of another row, which tells apart only a zero's
// sign.
void count_through_middle_nodes(CypherQuery& q, const PassContext& ctx);

}  // namespace tovlex::cypher
