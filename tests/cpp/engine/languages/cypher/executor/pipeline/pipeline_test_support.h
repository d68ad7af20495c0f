// Running read statements with chosen limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/util/error.h"

namespace tovlex::cypher::pipeline_test {

// Settings for one statement; with the defaults no row limit or work limit is given, and execution
// is sequential and streaming.
struct Limits {
  std::optional<std::uint64_t> row_limit;
  std::optional<std::uint64_t> max_work_units;
  bool parallel = false;
  bool expired = false;
  bool streaming = true;
};

// A deadline that passed a moment ago.
inline Deadline expired_deadline() {
  // Both points come from one clock reading and lie in the past, the first 999 ms before the
  // second.
  const auto now = Deadline::Clock::now();
  return Deadline::at(now - std::chrono::seconds(1), now - std::chrono::milliseconds(1));
}

inline void apply(CypherExecutor& exec, const Limits& limits) {
  exec.row_limit = limits.row_limit;
  // A new budget per call, so work counted for one statement cannot use up the allowance of the
  // next.
  exec.budget = std::make_shared<WorkBudget>(limits.max_work_units);
  exec.parallel = limits.parallel;
  exec.streaming = limits.streaming;
  if (limits.expired) exec.deadline = expired_deadline();
}

// Runs the parsed statement without the plan cache. Limits must be applied before execution
// starts.
inline QueryResult run(const DirGraph& g, std::string_view text, const Limits& limits = {},
                       const ParamMap& params = {}) {
  CypherQuery query = parse_query(text);
  CypherExecutor exec(g, params);
  apply(exec, limits);
  return execute_parsed_query(exec, query);
}

// The message of the EngineError a statement fails with ("" when it succeeds).
inline std::string failure(const DirGraph& g, std::string_view text, const Limits& limits = {},
                           const ParamMap& params = {}) {
  // Only an EngineError becomes a message; other exceptions pass through and fail the test.
  try {
    run(g, text, limits, params);
  } catch (const EngineError& e) {
    return e.message();
  }
  return "";
}

}  // namespace tovlex::cypher::pipeline_test
