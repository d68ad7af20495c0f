// Pattern property maps that read a variable bound by the same pattern.
//
// A map entry such as (b {name: a.name}) is decided before a pattern is matched, from the values
// the row already holds (bind_pattern_filters_from_row). When `a` is bound by the same pattern,
// the row does not hold it yet, and the entry would match nothing. Such an entry is therefore
// taken out of the map and decided as the equivalent WHERE condition once the whole pattern is
// bound: b.name = a.name for a node or a relationship, all(x IN r WHERE x.name = ...) for a
// variable-length relationship. Entries that read only variables bound before the pattern (an
// earlier clause, an earlier comma-separated pattern) stay in the map, as the matcher can use
// them. In MERGE, where a map also gives the created values, a read of a property another node
// of the pattern sets in its own map is replaced by that value.
#pragma once

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// Rewrites the statement in place: its MATCH, OPTIONAL MATCH and MERGE clauses, the EXISTS
// subqueries of their conditions, and the clauses of UNION arms and CALL subqueries.
void decide_own_pattern_reads_after_binding(CypherQuery& query);

}  // namespace tovlex::cypher
