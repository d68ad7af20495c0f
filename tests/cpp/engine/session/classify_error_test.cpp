#include "engine/session/classify_error.h"

#include <chrono>

#include <gtest/gtest.h>

#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::session {
namespace classify_error_test {

using Clock = Deadline::Clock;

Deadline passed_deadline() {
  const auto start = Clock::now() - std::chrono::milliseconds(1500);
  return Deadline::at(start, start + std::chrono::milliseconds(500));
}

TEST(ClassifyErrorTest, PlainFailureIsAnExecutionError) {
  EngineError e = classify_execution_error(Deadline::after_ms(60'000), nullptr, "boom");
  EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
  EXPECT_EQ(e.display(), "Cypher execution error: boom");
}

TEST(ClassifyErrorTest, CancelFlagWinsOverAPassedDeadline) {
  // The in-pipeline check reported the timeout text, yet the run was cancelled on purpose.
  Deadline deadline = passed_deadline();
  CancelFlag cancel;
  cancel.cancel();
  std::string message(cypher::deadline_and_cancel_failure(deadline, &cancel, Clock::now()));
  EXPECT_EQ(message, kQueryTimedOutHintText);
  EngineError e = classify_execution_error(deadline, &cancel, message);
  EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
  EXPECT_EQ(e.display(), "Query cancelled");
}

TEST(ClassifyErrorTest, BudgetFailureAfterTheDeadlineIsATimeout) {
  Deadline deadline = passed_deadline();
  cypher::WorkBudget budget(1);
  try {
    cypher::charge_row_budget(budget, 0, 2, "Unwind");
    FAIL() << "budget check passed";
  } catch (const EngineError& failure) {
    EngineError e = classify_execution_error(deadline, nullptr, failure.message());
    EXPECT_EQ(e.kind(), ErrorKind::CypherTimeout);
    EXPECT_EQ(e.message(), failure.message());
    EXPECT_GE(e.elapsed_ms(), 1500u);
    EXPECT_EQ(e.limit_ms(), 500u);
    EXPECT_EQ(e.display(), failure.message() + " (elapsed " + std::to_string(e.elapsed_ms()) +
                               "ms, limit 500ms)");
  }
}

}  // namespace
}  // namespace tovlex::session
