// The per-statement context of the write clauses.
//
// The session builds one WriteContext for a write statement and hands it to the driver (once,
// or once per LOAD CSV batch); the driver passes it on to every clause executor. Everything in
// it outlives the driver call: the note accumulator, the budget's used counter and the
// relationship identities persist across the batch calls of one statement.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/graph/embeddings/embedding_model.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/param/json_params.h"
#include "engine/util/arc.h"
#include "engine/util/deadline.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

class CypherExecutor;

// The deadline and cancel flag of a write statement.
struct WriteLimits {
  Deadline deadline;
  std::optional<CancelFlag> cancel;

  const CancelFlag* cancel_flag() const noexcept { return cancel ? &*cancel : nullptr; }
};

// Every 4096th call (counter 0, 4096, ...): the timeout text when the deadline has passed, else
// "Query cancelled" when the cancel flag is set. Long loops of the write clauses call it once
// per row or element with their running count.
void periodic_deadline_check(const WriteLimits& limits, std::uint64_t counter);

// Routes and warnings gathered from every executor of the statement, each listed once, in
// first-seen order.
struct ExecutionNoteAccumulator {
  std::mutex mu;
  std::vector<RetrievalRoute> routes;
  std::vector<std::string> warnings;
};

// Posts a warning of a write clause to the statement's notes (printed as the query warnings are,
// once however often it is posted).
void note_write_warning(ExecutionNoteAccumulator& notes, std::string text);

// The execute options every fresh executor of the statement inherits.
struct InheritedOptions {
  bool parallel = false;
  bool streaming = true;
};

// Node types a role may write: absent means unrestricted, an empty set denies every write.
using WriteScope = std::optional<absl::flat_hash_set<std::string>>;

struct WriteContext {
  // Shared by the batch calls of one statement.
  std::shared_ptr<ExecutionNoteAccumulator> notes = std::make_shared<ExecutionNoteAccumulator>();
  const ParamMap* params = nullptr;
  WriteLimits limits;
  std::shared_ptr<WorkBudget> budget = std::make_shared<WorkBudget>();
  InheritedOptions inherited;
  // The statement's relationship identities; the driver creates them when absent.
  Arc<RelationshipIdentity> identities;
  // The clauses of the statement that ran before this call (a LOAD CSV batch: the LOAD CSV
  // clause); empty when the call covers the whole statement.
  std::span<const Clause> prior_clauses;
  // Handed through unchanged to table procedures.
  std::uint64_t procedure_context = 0;
  bool profile = false;
  // The node types the statement may write (absent: unrestricted). The declared constraints and
  // the automatic id counter are the graph's own (DirGraph::constraints, next_auto_id).
  WriteScope scope;
  // The statement's registered embedding model (null without one): the generation procedures
  // call it.
  std::shared_ptr<EmbeddingModel> embedding_model;
  // The caller publishes no change events: db.cdc.enable is refused.
  bool keeps_no_change_log = false;

  const WriteScope* write_scope() const noexcept { return scope ? &scope : nullptr; }
  const ParamMap& parameters() const;
};

// A fresh executor for one clause (or one row) of the statement: the graph, the parameters and,
// with `with_deadline`, the deadline; the cancel flag, the shared budget, the inherited options
// and the relationship identities copied in.
std::unique_ptr<CypherExecutor> make_statement_executor(const DirGraph& graph,
                                                        const WriteContext& ctx,
                                                        bool with_deadline);

// The value of a property or list expression of a write clause. Literals and parameters are
// answered here; everything else goes to the executor's evaluator.
Value evaluate_write_expression(const CypherExecutor& exec, const Expression& expr,
                                const ResultRow& row);

}  // namespace tovlex::cypher
