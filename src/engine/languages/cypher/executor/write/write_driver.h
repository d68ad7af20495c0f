// The write-query driver: runs the clauses of one statement that writes.
//
// The session calls execute_mutation once for the whole statement, or once per batch of a LOAD
// CSV statement. The driver walks the clauses in order over a row set that every clause replaces
// or updates: the write clauses run here, every other clause goes to the read pipeline one clause
// at a time. Around every clause it checks the deadline and the cancel flag, holds the rows and
// the mutation work to the budget, records PROFILE rows when asked, and stamps every
// relationship the rows bind with its statement identity.
//
// Failures are thrown (EngineError); writes already applied stay, and the session decides what
// survives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/procedures/call_clause.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/languages/cypher/executor/write/set_clause.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

class CypherExecutor;

// Runs `clauses` over `rows` and returns the rows after the last clause. `stats` and `profile`
// (appended to when ctx.profile is set) belong to the statement and persist across calls.
RowSet execute_mutation(DirGraph& graph, std::span<const Clause> clauses, RowSet rows,
                        WriteContext& ctx, MutationStats& stats, std::vector<ProfileRow>& profile);

// Runs an update clause (CREATE, SET, REMOVE, DELETE, MERGE, FOREACH) over `rows` and returns
// the rows after it; none, with `rows` untouched, for any other clause. Inside a FOREACH body
// (`in_foreach`) a DELETE also settles the backend's pending writes afterwards.
std::optional<RowSet> run_update_clause(DirGraph& graph, const Clause& clause, RowSet& rows,
                                        WriteContext& ctx, MutationStats& stats, bool in_foreach);

// What a state-changing procedure may use of the running statement: its context, its
// statistics, and the nodes it wrote of auto-timestamped types (stamped by the caller).
struct MutatingProcedureRun {
  WriteContext& ctx;
  MutationStats& stats;
  FreshnessTargets stamps;
};

// One run of a state-changing procedure (`name` lowered, "tovlex." removed): the write scope
// over the types it names, then the family by name prefix (table., db.relationship_text_index.,
// db.node_text_index., db.node_embeddings., db.relationship_embeddings., db.cdc.enable/disable).
// Answers its one row; every refusal is thrown before the graph changes.
std::vector<ResultRow> execute_mutating_procedure(DirGraph& graph, std::string_view name,
                                                  const ProcedureParams& args,
                                                  const std::vector<YieldItem>& yield_items,
                                                  MutatingProcedureRun& run);

// Moves the executor's routes and warnings into the statement's notes, each kept once, in
// first-seen order.
void merge_execution_notes(ExecutionNoteAccumulator& notes, CypherExecutor& exec);

// Brings the backend's pending writes into its storage: a disk graph applies its pending
// property writes, a memory or mapped graph becomes exclusively owned; a fork does nothing.
void settle_pending_writes(DirGraph& graph);

// Gives every relationship binding and every path step of the rows that has no identity stamp
// yet the statement's nonce and its slot's current generation.
void stamp_relationship_identities(std::vector<ResultRow>& rows,
                                   const RelationshipIdentity& identity);

// The budget checks after every clause: the rows it left, then the statement's mutation work
// ("Mutation work counter overflow" when the counters no longer add up in 64 bits).
void check_clause_row_budget(const WorkBudget& budget, std::uint64_t rows, std::string_view label);
void check_mutation_work_budget(const WorkBudget& budget, const MutationStats& stats);

}  // namespace tovlex::cypher
