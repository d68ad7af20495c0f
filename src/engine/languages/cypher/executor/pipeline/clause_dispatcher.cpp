// One clause of a read plan over the current rows.
//
// Pattern, filter and projection clauses go to their executors; ORDER BY, SKIP, LIMIT and
// UNWIND run here; clauses that write are refused, because a plan reaches this dispatcher only
// on the read path.
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/fused/spatial_join.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/executor/fused/fused_aggregates.h"
#include "engine/languages/cypher/executor/fused/fused_count.h"
#include "engine/languages/cypher/executor/fused/fused_node_scan_topk.h"
#include "engine/languages/cypher/executor/pipeline/ordering.h"
#include "engine/languages/cypher/executor/pipeline/return_clause.h"
#include "engine/languages/cypher/executor/fused/weighted_top_k.h"
#include "engine/languages/cypher/executor/pipeline/subqueries.h"
#include "engine/languages/cypher/executor/procedures/call_clause.h"
#include "engine/languages/cypher/executor/fused/retrieval_notes.h"
#include "engine/languages/cypher/executor/fused/text_retrieval.h"
#include "engine/languages/cypher/executor/fused/vector_retrieval.h"
#include "engine/languages/cypher/executor/schema/schema_read.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// Serves both the write clauses and the schema commands that are not reads.
constexpr std::string_view kMutationRefused = "Mutation clauses cannot be executed in read-only mode";
// clause_pipeline hands a query that opens with LOAD CSV to run_load_csv_pipeline before its loop
// starts, so that clause does not come here by way of the loop.
constexpr std::string_view kLoadCsvMisrouted =
    "internal error: LOAD CSV reached the clause dispatcher instead of its batch driver. Please "
    "report this query.";

// Being [[noreturn]], this can end a branch of the visitor below that has no RowSet to return.
[[noreturn]] void refuse(std::string_view text) {
  throw EngineError::cypher_execution(std::string(text));
}

[[noreturn]] void not_supported(const Clause& clause) {
  throw EngineError::cypher_execution(
      fmt::format("{} is not supported yet", executor::clause_operator_label(clause)));
}

}  // namespace

// Runs a clause without looking at its neighbours. clause_pipeline calls the executors itself
// where a step needs more than the clause and its rows, such as a pushed-down WHERE, the variables
// a later ORDER BY reads or the scope of a subquery, and sends the remaining clauses here. The
// rows are taken by value, so a caller that still needs them must pass a copy.
RowSet execute_clause(CypherExecutor& exec, const Clause& clause, RowSet rows) {
  // The branch is chosen at compile time for each clause kind, so a kind that no branch names
  // compiles into the last one and is refused at run time, not by the compiler.
  return std::visit(
      [&](const auto& c) -> RowSet {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Clause::Match>) {
          // The null argument is the pushed-down predicate: a WHERE after this MATCH runs as a
          // clause of its own.
          return exec.execute_match(c.clause, std::move(rows), nullptr);
        } else if constexpr (std::is_same_v<C, Clause::OptionalMatch>) {
          return exec.execute_optional_match(c.clause, std::move(rows));
        } else if constexpr (std::is_same_v<C, Clause::Where> || std::is_same_v<C, Clause::Filter>) {
          return exec.execute_where(c.clause.predicate, std::move(rows));
        } else if constexpr (std::is_same_v<C, Clause::Return>) {
          // No variables are carried past the projection here; run_return passes those that a
          // following ORDER BY reads.
          return execute_projection(exec, c.clause, std::move(rows), nullptr);
        } else if constexpr (std::is_same_v<C, Clause::Finish>) {
          // FINISH discards its rows: the statement returns an empty table.
          return RowSet{};
        } else if constexpr (std::is_same_v<C, Clause::With>) {
          return execute_with(exec, c.clause, std::move(rows));
        } else if constexpr (std::is_same_v<C, Clause::OrderBy>) {
          // clause_pipeline comes here only for a profiled query; otherwise it calls the sort
          // itself and adds what rows_read_after_order_by gives.
          return pipeline::execute_order_by(exec, c.clause, std::move(rows));
        } else if constexpr (std::is_same_v<C, Clause::Skip>) {
          return pipeline::execute_skip(exec, c.clause, std::move(rows));
        } else if constexpr (std::is_same_v<C, Clause::Limit>) {
          return pipeline::execute_limit(exec, c.clause, std::move(rows));
        } else if constexpr (std::is_same_v<C, Clause::Unwind>) {
          return pipeline::execute_unwind(exec, c.clause, std::move(rows));
        } else if constexpr (std::is_same_v<C, Clause::LoadCsv>) {
          refuse(kLoadCsvMisrouted);
        } else if constexpr (std::is_same_v<C, Clause::Create> || std::is_same_v<C, Clause::Set> ||
                             std::is_same_v<C, Clause::Delete> ||
                             std::is_same_v<C, Clause::Remove> ||
                             std::is_same_v<C, Clause::Merge> ||
                             std::is_same_v<C, Clause::Foreach>) {
          refuse(kMutationRefused);
        } else if constexpr (std::is_same_v<C, Clause::Schema>) {
          // The check comes before the run, so a schema command that writes is refused before it
          // touches the graph.
          if (!schema_ddl::is_schema_read(c.command)) refuse(kMutationRefused);
          // The read path holds no constraint declarations of the write clauses.
          return schema_ddl::run_schema_read(exec.graph(), c.command);
        } else if constexpr (std::is_same_v<C, Clause::Union>) {
          return pipeline::execute_union_branch(exec, c.clause, std::move(rows));
        } else if constexpr (std::is_same_v<C, Clause::Call>) {
          return execute_call_clause(exec, c.clause, std::move(rows));
        } else if constexpr (std::is_same_v<C, Clause::CallSubquery>) {
          // The scope is read in a statement of its own because the call below moves the rows
          // away, and the order in which arguments are evaluated is not fixed. clause_pipeline
          // instead works the scope out from the clauses that came before.
          const NameSet outer_scope = pipeline::variables_bound_in_rows(rows.rows);
          return pipeline::execute_call_subquery_rows(exec, c.import, *c.body, std::move(rows),
                                                      outer_scope);
        } else if constexpr (std::is_same_v<C, Clause::FusedTextBm25TopK>) {
          // The rows are passed without a move, so they are still whole for the sort below when
          // the text index gives no answer.
          if (std::optional<RowSet> answered = execute_text_retrieval(exec, c, rows))
            return std::move(*answered);
          return pipeline::execute_order_by_top_k(exec, c.return_clause.items, c.sort_keys,
                                                  c.limit, std::move(rows));
        } else if constexpr (std::is_same_v<C, Clause::SpatialJoin>) {
          // The join makes its own rows; the incoming ones are not used.
          return execute_spatial_join(exec, c);
        } else if constexpr (std::is_same_v<C, Clause::FusedOrderByTopK>) {
          // The weighted form is taken first, so it returns before any exact ordering is recorded
          // here.
          if (c.row_weight) return pipeline::execute_weighted_order_by_top_k(exec, c, std::move(rows));
          // With a limit of 0 or no rows there is nothing to order, so nothing is recorded.
          if (c.limit > 0 && !rows.rows.empty()) record_exact_orderings(exec, c.sort_keys);
          return pipeline::execute_order_by_top_k(exec, c.return_clause.items, c.sort_keys,
                                                  c.limit, std::move(rows));
        } else if constexpr (std::is_same_v<C, Clause::FusedNodeScanTopK>) {
          // No skip count is passed, so the scan returns its whole limit and a SKIP that follows
          // drops rows itself. For SKIP 5 LIMIT 10 the scan's limit is 15: all 15 rows come back
          // and the SKIP clause removes 5. clause_pipeline passes a literal count to the scan
          // instead, unless the query is profiled or runs from a seed row.
          return execute_fused_node_scan_top_k(exec, c);
        } else if constexpr (std::is_same_v<C, Clause::FusedVectorScoreTopK>) {
          // The store's index answers when it can; otherwise every row is scored exactly.
          if (c.limit > 0 && !rows.rows.empty()) {
            // The rows are not moved here, since the exact scoring below needs them when this
            // returns nothing.
            if (std::optional<RowSet> answered = execute_vector_retrieval(exec, c, rows))
              return std::move(*answered);
          }
          return pipeline::execute_vector_score_top_k(exec, c, std::move(rows));
        } else {
          // The fused kinds the optimizer substitutes.
          if (std::optional<RowSet> counted = execute_fused_count(exec, clause))
            return std::move(*counted);
          // The count is tried first and works without the incoming rows; the aggregate is given
          // them.
          if (std::optional<RowSet> aggregated = execute_fused_aggregate(exec, clause, rows))
            return std::move(*aggregated);
          // Reached when both declined the clause; it throws, so no RowSet is returned from here.
          not_supported(clause);
        }
      },
      clause.kind);
}

}  // namespace tovlex::cypher
