// Whether a clause changes the graph or its schema. Plans of such statements are never cached.
#pragma once

#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// True for CREATE, SET, DELETE, REMOVE, MERGE, FOREACH, the schema commands that change the
// schema, a CALL of a state-changing procedure, and a UNION branch or CALL { } body holding any
// of these.
bool statement_mutates(const Clause& clause);

// True for a CALL of db.cdc.enable or db.cdc.disable (any letter case, with or without the
// "tovlex." prefix), also inside a UNION branch, a FOREACH body or a CALL { } body. The write
// entry copies the change log's state before such a statement runs.
bool statement_mutates_cdc(const Clause& clause);

// For each clause, whether the statement may have changed the graph before the clause runs: an
// earlier clause writes, or `written_at_start` says the clauses run after writes of the
// statement (a UNION part after a part that writes, a CALL { } body after a write). What the
// graph recorded when the statement was planned (the endpoint types of a relationship type, its
// count, which labels are carried as secondary labels) does not speak for such a clause.
// Each clause but the last is asked once (and none after the first write), so a chain of UNION
// parts, each asked at its own level, plans in time linear in its length.
std::vector<bool> written_before_each(const std::vector<Clause>& clauses, bool written_at_start);

}  // namespace tovlex::cypher
