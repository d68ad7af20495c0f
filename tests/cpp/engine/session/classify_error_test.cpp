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

TEST(ClassifyErrorTest, ABudgetOrCeilingFailureStaysItsOwnErrorAfterTheDeadline) {
  // The rows are counted where the deadline is looked at: a budget or ceiling that failed was met
  // first, even when freeing the rows took the clock past the deadline before the run ended.
  Deadline deadline = passed_deadline();
  cypher::WorkBudget budget(1);
  cypher::WorkBudget unlimited;
  for (auto* b : {&budget, &unlimited}) {
    try {
      cypher::charge_row_budget(*b, b == &budget ? 0 : cypher::kRowSafetyCeiling, 2, "Unwind");
      FAIL() << "budget check passed";
    } catch (const EngineError& failure) {
      EngineError e = classify_execution_error(deadline, nullptr, failure.message());
      EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
      EXPECT_EQ(e.message(), failure.message());
    }
  }
}

TEST(ClassifyErrorTest, AnyOtherFailureAfterTheDeadlineIsATimeout) {
  Deadline deadline = passed_deadline();
  EngineError e = classify_execution_error(deadline, nullptr, std::string(kQueryTimedOutHintText));
  EXPECT_EQ(e.kind(), ErrorKind::CypherTimeout);
  EXPECT_GE(e.elapsed_ms(), 1500u);
  EXPECT_EQ(e.limit_ms(), 500u);
  EXPECT_EQ(e.display(), std::string(kQueryTimedOutHintText) + " (elapsed " + std::to_string(e.elapsed_ms()) +
                             "ms, limit 500ms)");
}

}  // namespace
}  // namespace tovlex::session
