// FOREACH (variable IN list | update clauses).
//
// For every input row and every element of the list the row evaluates, the body's update
// clauses run on a one-row copy of the row with the variable bound to the element. Whatever the
// body binds is dropped after each element, so the rows FOREACH passes on are the ones it got.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// Runs one FOREACH clause (nested ones through itself) over `rows`, which stay as they are.
void execute_foreach(DirGraph& graph, const Clause::Foreach& clause, const RowSet& rows,
                     WriteContext& ctx, MutationStats& stats);

}  // namespace tovlex::cypher
