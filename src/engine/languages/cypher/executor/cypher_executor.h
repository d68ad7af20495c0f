// CypherExecutor: the context one query (or one clause of a write statement) runs in.
//
// Every clause executor, the expression evaluator, the scalar functions and the procedures
// receive it. It holds the graph being read, the bound parameters, the limits (deadline, cancel
// flag, work budget), the statement's relationship identities when it writes, and the notes the
// query collects for its result (warnings and retrieval routes, each listed once).
//
// Failures anywhere below the executor are thrown as EngineError (mostly
// EngineError::cypher_execution with the message text); the execute entries classify them.
//
// The operations of the read pipeline are declared here as members or free functions and are
// defined beside the stage they belong to:
//   expression/   evaluate_expression, evaluate_predicate, evaluate_property_access, folding
//   match_clause/ execute_match, execute_optional_match, execute_where, execute_with
//   aggregation/  execute_materialized_aggregation
//   pipeline/     run_pipeline, clause_pipeline, execute_clause, execute_projection
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/scalar_functions/vector_score_cache.h"
#include "engine/languages/cypher/executor/load_csv/load_csv_access.h"
#include "engine/languages/cypher/executor/incarnation_checks.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/param/json_params.h"
#include "engine/util/arc.h"
#include "engine/util/deadline.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

class NodeSpatialCache;

// Three-valued truth of a predicate: true, false, or null (nullopt).
using Truth = std::optional<bool>;

// What a query collected besides its rows.
struct ExecutionNotes {
  std::vector<RetrievalRoute> retrieval;
  std::vector<std::string> warnings;
};

// A list that keeps each entry once, in first-seen order, shared by the threads of one query.
template <class T>
class OnceList {
 public:
  // Appends `item` unless an equal entry is present; true when it was appended.
  bool push(T item) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const T& existing : items_) {
      if (existing == item) return false;
    }
    items_.push_back(std::move(item));
    return true;
  }
  std::vector<T> take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<T> out;
    out.swap(items_);
    return out;
  }
  std::vector<T> snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }
  bool empty() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> items_;
};

struct Bm25Context;

class CypherExecutor {
 public:
  // A fresh context: no cancel flag, a fresh budget without max_work_units, no identities, no
  // notes, no row limit, parallel regions off, streaming on.
  CypherExecutor(const DirGraph& graph, const ParamMap& params, Deadline deadline = Deadline());
  CypherExecutor(const CypherExecutor&) = delete;
  CypherExecutor& operator=(const CypherExecutor&) = delete;

  // ---- state ----------------------------------------------------------------------------------

  const DirGraph& graph() const noexcept { return *graph_; }
  const ParamMap& params() const noexcept { return *params_; }

  Deadline deadline;
  std::optional<CancelFlag> cancel;
  // Shared with every executor made for the same statement.
  std::shared_ptr<WorkBudget> budget;
  // The statement's relationship identities; null on read-only executions.
  Arc<RelationshipIdentity> identities;
  // Rows kept by the read-query runner (the caller's row_limit); none = all.
  std::optional<std::uint64_t> row_limit;
  // Parallel regions allowed (the `parallel` execute option).
  bool parallel = false;
  // Streaming aggregation allowed (the first execute flag).
  bool streaming = true;
  // The graph is marked read-only: a stale text index is read as it is, never refreshed.
  bool read_only_graph = false;
  // Where a refresh runs when this statement's caller refuses writes (ExecuteOptions); empty
  // when it runs here.
  std::string writable_road;
  // The files a leading LOAD CSV may read; none unless the execute entry grants them.
  LoadCsvAccess load_csv;

  OnceList<std::string> warnings;
  OnceList<RetrievalRoute> retrieval_routes;
  // Records a warning for this query once (a repeat is ignored) and, the first time, prints it
  // to standard error as the warning policy asks. Callable from any query thread.
  void add_warning(std::string text) const;
  // text_bm25's prepared query terms: set once per execution, by the first call whose property
  // and query are constant (scalar_functions/text_bm25.h).
  mutable std::mutex bm25_cell_mu;
  mutable std::shared_ptr<const Bm25Context> bm25_cell;
  // vector_score()'s prepared calls (scalar_functions/vector_score_cache.h).
  mutable VectorScoreCache vector_score_cache;

  const CancelFlag* cancel_flag() const noexcept { return cancel ? &*cancel : nullptr; }
  const RelationshipIdentity* identity() const noexcept { return identities.get(); }

  // Moves the collected routes, then warnings, into `notes` (created when absent and when at
  // least one list was non-empty); leaves both lists empty.
  void take_execution_notes(std::optional<ExecutionNotes>& notes);
  // The same into a result's diagnostics (routes to `retrieval`, warnings to `warnings`).
  void drain_notes_into_result(QueryResult& result);

  // ---- evaluation (expression/) ---------------------------------------------------------------

  // The value of `expr` for `row`. Reads the row, the parameters and the graph; changes nothing.
  Value evaluate_expression(const Expression& expr, const ResultRow& row) const;
  // true, false or null (nullopt).
  Truth evaluate_predicate(const Predicate& pred, const ResultRow& row) const;
  // `variable.property` for `row`.
  Value evaluate_property_access(std::string_view variable, std::string_view property,
                                 const ResultRow& row) const;
  // Every 4096th step: the timeout text when the deadline has passed, else "Query cancelled"
  // when the cancel flag is set.
  void check_deadline(std::uint32_t step) const;
  // What each node stores spatially, read once per query; made on first use. (expression/)
  NodeSpatialCache& node_spatial_cache() const;

  // ---- clause executors (match_clause/) -------------------------------------------------------

  // Extends `rows` by the matches of `clause`. `pushdown`, when given, is a WHERE folded into
  // the MATCH: rows it does not accept are never produced.
  RowSet execute_match(const MatchClause& clause, RowSet rows, const Predicate* pushdown);
  // As execute_match; a row without a match is kept once with the new variables bound to null.
  RowSet execute_optional_match(const MatchClause& clause, RowSet rows);
  // The rows for which `pred` is true (false and null drop the row), in order.
  RowSet execute_where(const Predicate& pred, RowSet rows);

 private:
  const DirGraph* graph_;
  const ParamMap* params_;
  mutable std::once_flag spatial_cache_once_;
  mutable std::shared_ptr<NodeSpatialCache> spatial_cache_;
};

// The statement's work budget, or one without limits.
inline const WorkBudget& budget_of(const CypherExecutor& exec) {
  static const WorkBudget kUnlimited;
  return exec.budget ? *exec.budget : kUnlimited;
}

// Whether the statement runs under a max_work_units budget.
inline bool has_work_budget(const CypherExecutor& exec) {
  return exec.budget && exec.budget->max_work_units;
}

// ---- free operations of the pipeline -----------------------------------------------------------

// WITH: projects like RETURN (no carry names), then filters with its WHERE. (match_clause/)
RowSet execute_with(CypherExecutor& exec, const WithClause& clause, RowSet rows);

// RETURN / WITH projection; `carry` names variables the following ORDER BY needs. (pipeline/)
RowSet execute_projection(CypherExecutor& exec, const ReturnClause& clause, RowSet rows,
                          const std::vector<std::string>* carry);

// One clause of a read plan over the rows. (pipeline/)
RowSet execute_clause(CypherExecutor& exec, const Clause& clause, RowSet rows);

// Runs a whole planned read statement. (pipeline/)
QueryResult run_pipeline(CypherExecutor& exec, const CypherQuery& query,
                         std::optional<std::uint64_t> row_limit);

// run_pipeline with the executor's row limit, then every value finished for output.
QueryResult execute_parsed_query(CypherExecutor& exec, const CypherQuery& query);

// Groups and aggregates `rows` by the clause's items (any item holds an aggregate). `carry` as
// for execute_projection. (aggregation/)
RowSet execute_materialized_aggregation(CypherExecutor& exec, const ReturnClause& clause,
                                        RowSet rows,
                                        const std::vector<std::string>* carry = nullptr);

// Copies of `expr` / `pred` in which row-independent sub-expressions were evaluated once and
// replaced by literals. A predicate that folds to true entirely gives nothing. (expression/)
Expression fold_constant_expression(const CypherExecutor& exec, const Expression& expr);
std::optional<Predicate> fold_constant_predicate(const CypherExecutor& exec, const Predicate& pred);

}  // namespace tovlex::cypher
