#include "engine/session/classify_error.h"

#include <utility>

#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::session {

EngineError classify_execution_error(const Deadline& deadline, const CancelFlag* cancel,
                                     std::string message) {
  if (cancel != nullptr && cancel->is_cancelled()) return EngineError::cancelled();
  // A work budget or the row ceiling that ended the run ended it before the deadline: the
  // deadline is looked at as often as the rows are counted, so a deadline that had passed would
  // have ended it first. Freeing what the run held may take the clock past the deadline since.
  if (cypher::is_budget_or_ceiling_message(message)) return EngineError::cypher_execution(std::move(message));
  if (deadline.expired()) {
    return EngineError::cypher_timeout(std::move(message), deadline.elapsed_ms(),
                                       deadline.limit_ms());
  }
  return EngineError::cypher_execution(std::move(message));
}

}  // namespace tovlex::session
