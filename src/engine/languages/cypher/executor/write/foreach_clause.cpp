/*
 * Evaluates the list once per row, then runs the body for one element at a time, feeding each body
 * clause's output rows to the next. Writes go straight to the graph, so later elements and rows
 * run against what earlier ones changed.
 */
#include "engine/languages/cypher/executor/write/foreach_clause.h"

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/explain_rows.h"
#include "engine/languages/cypher/executor/write/write_driver.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

void execute_foreach(DirGraph& graph, const Clause::Foreach& clause, const RowSet& rows,
                     WriteContext& ctx, MutationStats& stats) {
  std::uint64_t row_counter = 0;
  for (const ResultRow& row : rows.rows) {
    periodic_deadline_check(ctx.limits, row_counter++);
    Value list;
    {
      // The executor lives only in this block and is gone before the body starts writing.
      std::unique_ptr<CypherExecutor> exec =
          make_statement_executor(graph, ctx, /*with_deadline=*/true);
      list = evaluate_write_expression(*exec, clause.list, row);
    }
    // A null list skips the row, as an empty one does; any other non-list throws.
    if (list.is_null()) continue;
    if (!list.is_list())
      throw EngineError::cypher_execution(
          fmt::format("FOREACH expects a list, got {}", list.type_name()));
    const ValueList& items = list.as_list();
    // Tested per list before its first element runs: with a limit of 100, a list of 100 passes and
    // 101 throws. Lists of earlier rows have already been applied by then.
    if (ctx.budget && ctx.budget->max_work_units && items.size() > *ctx.budget->max_work_units)
      throw EngineError::cypher_execution(work_budget_exceeded_message(
          items.size(), kUnitWorkUnits, "FOREACH", *ctx.budget->max_work_units));

    std::uint64_t element_counter = 0;
    for (const Value& item : items) {
      periodic_deadline_check(ctx.limits, element_counter++);
      RowSet element;
      element.columns = rows.columns;
      element.rows.push_back(row);
      element.rows.back().bind_value(clause.variable, item);
      for (const Clause& body : clause.body) {
        std::optional<RowSet> out = run_update_clause(graph, body, element, ctx, stats, true);
        if (!out)
          throw EngineError::cypher_execution(
              fmt::format("FOREACH body may only contain update clauses, got {}",
                          executor::clause_operator_label(body)));
        // Handing the output on lets a later body clause use variables an earlier one bound.
        element = std::move(*out);
      }
    }
  }
}

}  // namespace tovlex::cypher
