// CREATE/DROP INDEX and CREATE/DROP CONSTRAINT statements inside a write statement.
//
// Each statement changes at most one declaration and reports it in the four schema counters
// (never in the mutation work). A statement with IF NOT EXISTS / IF EXISTS whose target is
// already there / absent changes and counts nothing. Refusals throw: a constraint the data
// breaks as a failed constraint creation, every other refusal as an execution error.
#pragma once

#include <optional>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// Whether the driver runs `command` here (index and constraint creation and removal).
bool is_schema_write(const SchemaCommand& command);

// Runs one schema write; the counters it changed are added to `stats`.
void run_schema_write(DirGraph& graph, const SchemaCommand& command, WriteContext& ctx,
                      MutationStats& stats);

}  // namespace tovlex::cypher
