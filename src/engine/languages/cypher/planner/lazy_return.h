// Marks a final RETURN whose rows the pipeline may produce one at a time instead of materialising
// the whole result first: a plain MATCH ... RETURN of property values, optionally cut by SKIP and
// LIMIT.
#pragma once

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// Sets the RETURN's lazy_eligible flag when the statement's shape allows it; else changes nothing.
void mark_lazy_return(CypherQuery& query);

}  // namespace tovlex::cypher
