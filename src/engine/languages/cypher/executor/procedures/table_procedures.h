// table.upsert and table.delete: keyed row changes of a table-valued node property (a list of
// maps), read, changed and written back as one step.
//
// The whole list goes back through the same node property write that SET uses, so every rule of
// a single property write holds (identity, write scope, locked schema, declared table shape,
// constraints, index upkeep), and the write counts in the statement's statistics and stamps
// auto-timestamped types like a SET does. Keys the procedures do not read are ignored.
#pragma once

#include <string_view>
#include <vector>

#include "engine/languages/cypher/executor/procedures/call_clause.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/languages/cypher/executor/write/set_clause.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// One run of table.upsert or table.delete (`lowered`): its one answer row. Every refusal comes
// before the graph changes.
std::vector<ResultRow> execute_table_procedure(DirGraph& graph, std::string_view lowered,
                                               const ProcedureParams& args,
                                               const std::vector<YieldItem>& yield_items,
                                               const WriteContext& ctx, MutationStats& stats,
                                               FreshnessTargets& stamps);

}  // namespace tovlex::cypher
