// The advice of a warning about a derived index that is behind its graph: the call that
// refreshes it, and, where the statement's caller refuses writes (the call among them), the
// writable handle that runs it.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/cypher_executor.h"

namespace tovlex::cypher {

// "Refresh with CALL {call}", or "Refresh it with CALL {call} on a writable handle: {road}".
inline std::string refresh_advice(const CypherExecutor& exec, std::string_view call) {
  if (exec.writable_road.empty()) return fmt::format("Refresh with CALL {}", call);
  return fmt::format("Refresh it with CALL {} on a writable handle: {}", call, exec.writable_road);
}

}  // namespace tovlex::cypher
