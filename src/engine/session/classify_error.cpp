#include "engine/session/classify_error.h"

#include <utility>

namespace tovlex::session {

EngineError classify_execution_error(const Deadline& deadline, const CancelFlag* cancel,
                                     std::string message) {
  if (cancel != nullptr && cancel->is_cancelled()) return EngineError::cancelled();
  if (deadline.expired()) {
    return EngineError::cypher_timeout(std::move(message), deadline.elapsed_ms(),
                                       deadline.limit_ms());
  }
  return EngineError::cypher_execution(std::move(message));
}

}  // namespace tovlex::session
