// The batch drivers of a statement whose first clause is LOAD CSV.
//
// Both read the file in batches of rows and run the clauses after the LOAD CSV once per batch,
// so that an import of any size holds one batch of input rows at a time. When those clauses
// need the whole input at once (see load_csv_stream_blocker), the file is read as one batch of
// at most a million rows. The read pipeline runs the later clauses through the clause pipeline,
// a writing statement through the write driver inside its rollback guard.
#pragma once

#include <span>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/load_csv/load_csv_access.h"
#include "engine/languages/cypher/executor/pipeline/clause_pipeline.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

class CypherExecutor;

namespace pipeline {

// The read pipeline's driver: `query.clauses.front()` is the LOAD CSV; the rows of every batch
// are accumulated in file order.
RowSet run_load_csv_pipeline(CypherExecutor& exec, const CypherQuery& query,
                             const PipelineOptions& options);

}  // namespace pipeline

// The write path's driver: `clauses.front()` is the LOAD CSV; the rest run per batch through
// execute_mutation with the statement's context, statistics and PROFILE lines. Returns the
// binding rows of every batch in file order; without `keep_rows` (the statement returns no
// rows) they are counted against the budget and dropped batch by batch.
RowSet run_load_csv_batches(DirGraph& graph, std::span<const Clause> clauses, WriteContext& ctx,
                            MutationStats& stats, std::vector<ProfileRow>& profile,
                            const LoadCsvAccess& access, bool keep_rows);

}  // namespace tovlex::cypher
