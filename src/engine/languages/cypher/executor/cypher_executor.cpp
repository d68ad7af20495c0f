#include "engine/languages/cypher/executor/cypher_executor.h"

#include <utility>

namespace tovlex::cypher {

CypherExecutor::CypherExecutor(const DirGraph& graph, const ParamMap& params, Deadline deadline_in)
    : deadline(deadline_in),
      budget(std::make_shared<WorkBudget>()),
      graph_(&graph),
      params_(&params) {}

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
  QueryDiagnostics& d = result.ensure_diagnostics();
  for (auto& r : routes) d.retrieval.push_back(std::move(r));
  for (auto& w : texts) d.warnings.push_back(std::move(w));
}

}  // namespace tovlex::cypher
