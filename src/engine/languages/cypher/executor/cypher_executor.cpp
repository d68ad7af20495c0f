/*
 * Sets up the context a query runs in and moves its collected notes out when it ends. Warnings and
 * retrieval routes gather in two lists that drop duplicates; either drain empties both, so a note
 * goes to one destination only.
 */
#include "engine/languages/cypher/executor/cypher_executor.h"

#include <utility>

#include "engine/languages/cypher/planner/warning_policy.h"

namespace tovlex::cypher {

// Only the addresses of the graph and the parameters are kept, so both must outlive the executor.
CypherExecutor::CypherExecutor(const DirGraph& graph, const ParamMap& params, Deadline deadline_in)
    : deadline(deadline_in),
      budget(std::make_shared<WorkBudget>()),
      graph_(&graph),
      params_(&params) {}

void CypherExecutor::add_warning(std::string text) const {
  // The list is the query's shared note board, locked on its own; readers holding the executor
  // read-only still post to it.
  auto& list = const_cast<OnceList<std::string>&>(warnings);
  // Copied before push() takes the text away; printing then happens after push() has released the
  // list's lock.
  const std::string printed = text;
  if (list.push(std::move(text))) print_query_warning(printed);
}

void CypherExecutor::take_execution_notes(std::optional<ExecutionNotes>& notes) {
  std::vector<RetrievalRoute> routes = retrieval_routes.take();
  std::vector<std::string> texts = warnings.take();
  if (routes.empty() && texts.empty()) return;
  if (!notes) notes.emplace();
  for (auto& r : routes) notes->retrieval.push_back(std::move(r));
  for (auto& w : texts) notes->warnings.push_back(std::move(w));
}

void CypherExecutor::drain_notes_into_result(QueryResult& result) {
  std::vector<RetrievalRoute> routes = retrieval_routes.take();
  std::vector<std::string> texts = warnings.take();
  if (routes.empty() && texts.empty()) return;
  // Reached only with something to report, so a drain without notes creates no diagnostics.
  QueryDiagnostics& d = result.ensure_diagnostics();
  for (auto& r : routes) d.retrieval.push_back(std::move(r));
  for (auto& w : texts) d.warnings.push_back(std::move(w));
}

}  // namespace tovlex::cypher
