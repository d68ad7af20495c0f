/*
 * Turns a planned query into a QueryResult: the clauses run from an empty row set, the row limit
 * cuts the rows, and only then is the result table built, so dropped rows never reach it. The
 * outcome of the cut is held aside until there is a result whose diagnostics can record it.
 * execute_parsed_query runs this with the executor's own limit, then materializes each cell in
 * place.
 */
#include "engine/languages/cypher/executor/pipeline/pipeline_driver.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/pipeline/clause_pipeline.h"
#include "engine/languages/cypher/executor/pipeline/result_table.h"
#include "engine/languages/cypher/planner/warning_policy.h"

namespace tovlex::cypher::pipeline {

std::string row_limit_truncation_message(std::uint64_t limit, std::uint64_t total) {
  return fmt::format(
      "Result truncated by row_limit: showing {} of {} rows. Raise row_limit, or add ORDER "
      "BY/LIMIT so the rows you keep are the ones you meant to keep.",
      limit, total);
}

void row_limit_warning(QueryResult& result, const RowLimitOutcome& outcome) {
  if (!outcome.limited) return;
  QueryDiagnostics& d = result.ensure_diagnostics();
  d.row_limit = outcome.limit;
  d.total_rows = outcome.cut_from;
  // A limit that cut nothing is still recorded above, but gives no warning.
  if (!outcome.cut_from) return;
  std::string message = row_limit_truncation_message(outcome.limit, *outcome.cut_from);
  print_query_warning(message);
  d.warnings.push_back(std::move(message));
}

}  // namespace tovlex::cypher::pipeline

namespace tovlex::cypher {

QueryResult run_pipeline(CypherExecutor& exec, const CypherQuery& query,
                         std::optional<std::uint64_t> row_limit) {
  std::vector<ProfileRow> profile;
  pipeline::PipelineOptions options;
  options.profile = &profile;
  RowSet rows = pipeline::clause_pipeline(exec, query, RowSet{}, options);

  pipeline::RowLimitOutcome outcome = pipeline::RowLimitOutcome::none();
  if (row_limit) {
    const std::uint64_t total = rows.rows.size();
    // Strictly greater: under a limit of 10, 10 rows stay whole, while 11 become 10 with cut_from
    // 11. A limit of 0 empties any non-empty result and counts as a cut.
    if (total > *row_limit) {
      rows.rows.resize(static_cast<std::size_t>(*row_limit));
      outcome = pipeline::RowLimitOutcome::cut(*row_limit, total);
    } else {
      outcome = pipeline::RowLimitOutcome::kept(*row_limit);
    }
  }

  QueryResult result = pipeline::build_result_table(exec, std::move(rows));
  pipeline::row_limit_warning(result, outcome);
  result.stats.reset();
  // The pipeline is handed a profile to fill for every query; its lines are kept only when the
  // query asked for them.
  if (query.profile) {
    result.profile = std::move(profile);
  } else {
    result.profile.reset();
  }
  exec.drain_notes_into_result(result);
  return result;
}

QueryResult execute_parsed_query(CypherExecutor& exec, const CypherQuery& query) {
  QueryResult result = run_pipeline(exec, query, exec.row_limit);
  for (std::vector<Value>& row : result.rows) {
    for (Value& cell : row) materialize_result_value(cell);
  }
  return result;
}

}  // namespace tovlex::cypher
