// The aggregates of a grouping RETURN that sit together in arithmetic, computed by a grouping
// of their own.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {

// RETURN k1, ..., (max(x) - min(x)) AS c, ... where an item is arithmetic over two or more
// aggregate calls, literals and parameters: the rows are grouped by a WITH of the keys and of
// each aggregate call on its own, and the RETURN after it computes the arithmetic once per group:
//   WITH k1 AS c1, ..., max(x) AS a0, min(x) AS a1, ... RETURN c1, ..., a0 - a1 AS c, ...
// The groups, their order, the values of the keys and of the aggregates stay as they were (a
// grouping of plain keys and calls is one the rows may be folded into as they come, where the
// arithmetic would keep every row of every group until the end). The arithmetic is evaluated on
// the same values, once per group, as before. Taken only for the last clause's RETURN (or one
// followed by ORDER BY, SKIP and LIMIT only, its ORDER BY naming columns of the RETURN alone),
// without HAVING, with no item reading `*` or a window.
void split_aggregates_from_arithmetic(CypherQuery& q, const PassContext& ctx);

}  // namespace tovlex::cypher
