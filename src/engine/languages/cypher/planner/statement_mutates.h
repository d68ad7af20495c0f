// Whether a clause changes the graph or its schema. Plans of such statements are never cached.
#pragma once

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// True for CREATE, SET, DELETE, REMOVE, MERGE, FOREACH, the schema commands that change the
// schema, a CALL of a state-changing procedure, and a UNION branch or CALL { } body holding any
// of these.
bool statement_mutates(const Clause& clause);

}  // namespace tovlex::cypher
