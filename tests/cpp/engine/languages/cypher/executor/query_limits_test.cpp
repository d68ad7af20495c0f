/*
 * Pins the limit checks of query execution: row and work unit budgets, the deadline and the cancel
 * flag, along with the texts they produce. Checks that throw run through failure_of, which turns
 * the error into its message, so passing and failing calls are both compared as strings. The last
 * test hands such messages to is_limit_error, which has to tell limit failures from ordinary value
 * errors.
 */
#include "engine/languages/cypher/executor/query_limits.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

using Clock = Deadline::Clock;

// The message a check throws, or "" when it passes.
template <class F>
std::string failure_of(F&& f) {
  // Only EngineError is caught; another exception type escapes and fails the test. An error with
  // an empty message would look the same as a pass.
  try {
    f();
  } catch (const EngineError& e) {
    // Checked here so that every failing call in these tests also proves the error kind, not just
    // the text.
    EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
    return e.message();
  }
  return "";
}

TEST(QueryLimitsTest, RowBudgetWithMaxWorkUnits) {
  // The budget is inclusive: 5 rows fit, 6 do not. The second call reports 6 rows and not 11, so
  // the count comes from the arguments and earlier calls on the same budget do not add to it.
  WorkBudget budget(5);
  EXPECT_EQ(failure_of([&] { charge_row_budget(budget, 0, 5, "Unwind"); }), "");
  EXPECT_EQ(failure_of([&] { charge_row_budget(budget, 0, 6, "Unwind"); }),
            "Query produced 6 rows while executing Unwind, exceeding the max_work_units budget "
            "of 5. Add a LIMIT clause or raise max_work_units.");
  // A step growing its result batch by batch hands in its running count.
  EXPECT_EQ(failure_of([&] { charge_row_budget(budget, 3, 2, "LOAD CSV accumulated result"); }),
            "");
  // 4 rows already held plus 2 new ones make 6, one over the budget, while 3 plus 2 above just
  // fit.
  EXPECT_NE(failure_of([&] { charge_row_budget(budget, 4, 2, "LOAD CSV accumulated result"); })
                .find("Query produced 6 rows while executing LOAD CSV accumulated result"),
            std::string::npos);
}

TEST(QueryLimitsTest, RowSafetyCeilingWithoutMaxWorkUnits) {
  // A budget built without a number has no limit of its own, so row counts fall back to the fixed
  // ceiling, which is inclusive too.
  WorkBudget budget;
  EXPECT_EQ(failure_of([&] { charge_row_budget(budget, 0, 10'000'000, "MATCH"); }), "");
  // 9,999,999 + 2 = 10,000,001 is the first count past the ceiling, and the message reports that
  // sum.
  EXPECT_EQ(failure_of([&] { charge_row_budget(budget, 9'999'999, 2, "MATCH"); }),
            "Query materialized 10000001 rows while executing MATCH, exceeding the safety "
            "ceiling of 10000000 rows that applies when no max_work_units is set. Add a LIMIT "
            "clause, or set an explicit max_work_units (per query: max_work_units=…; per graph "
            "or session: set_default_max_work_units(…)) to choose your own ceiling.");
  // An explicit budget replaces the ceiling rather than adding to it.
  WorkBudget large(20'000'000);
  // 15,000,000 rows lie above the default ceiling but under 20,000,000, so this passes only if the
  // ceiling is left out.
  EXPECT_EQ(failure_of([&] { charge_row_budget(large, 0, 15'000'000, "MATCH"); }), "");
}

TEST(QueryLimitsTest, RowCountOverflow) {
  WorkBudget budget;
  // UINT64_MAX + 1 would wrap to 0 and slip under the ceiling, so the overflow has to be caught
  // before the sum is compared.
  EXPECT_EQ(failure_of([&] { charge_row_budget(budget, UINT64_MAX, 1, "CALL subquery row join"); }),
            "Query row count overflow while executing CALL subquery row join");
}

TEST(QueryLimitsTest, WorkUnits) {
  // Work units have no fallback ceiling, unlike rows: without a budget even UINT64_MAX passes.
  WorkBudget unlimited;
  EXPECT_EQ(failure_of([&] { charge_work_units(unlimited, UINT64_MAX, "MATCH"); }), "");
  WorkBudget budget(100);
  EXPECT_EQ(failure_of([&] { charge_work_units(budget, 100, "MATCH"); }), "");
  EXPECT_EQ(failure_of([&] { charge_work_units(budget, 101, "MATCH"); }),
            "Query produced 101 work units while executing MATCH, exceeding the max_work_units "
            "budget of 100. Add a LIMIT clause or raise max_work_units.");
}

TEST(QueryLimitsTest, ConsumedMessage) {
  // Only the text is built here, no budget is charged; the unit name and the word "consumed" set
  // it apart from the "produced" message.
  EXPECT_EQ(work_budget_consumed_message(7, kUnitCollectionItems, "collect", 5),
            "Query consumed 7 collection items while executing collect, exceeding the "
            "max_work_units budget of 5. Add a LIMIT clause or raise max_work_units.");
}

TEST(QueryLimitsTest, DeadlineBoundaryIsStrict) {
  const auto start = Clock::now();
  const auto at = start + std::chrono::seconds(1);
  Deadline deadline = Deadline::at(start, at);
  // The current time is an argument, so the test can hit the boundary exactly: the deadline
  // instant itself still passes, one nanosecond later fails.
  EXPECT_EQ(deadline_and_cancel_failure(deadline, nullptr, at), "");
  EXPECT_EQ(deadline_and_cancel_failure(deadline, nullptr, at + std::chrono::nanoseconds(1)),
            kQueryTimedOutHintText);
  // Pins the length, so an edit that makes the hint longer or shorter shows up here.
  EXPECT_EQ(kQueryTimedOutHintText.size(), 378u);
}

TEST(QueryLimitsTest, DeadlineIsTestedBeforeTheCancelFlag) {
  const auto start = Clock::now();
  Deadline deadline = Deadline::at(start, start);
  CancelFlag cancel;
  const auto later = start + std::chrono::milliseconds(1);
  // A flag that is present but not raised must not stop the query.
  EXPECT_EQ(deadline_and_cancel_failure(Deadline::none(), &cancel, later), "");
  cancel.cancel();
  EXPECT_EQ(deadline_and_cancel_failure(Deadline::none(), &cancel, later), "Query cancelled");
  // Both limits have been hit at this point, and the timeout text wins over "Query cancelled".
  EXPECT_EQ(deadline_and_cancel_failure(deadline, &cancel, later), kQueryTimedOutHintText);
}

TEST(QueryLimitsTest, CheckThrowsTheMessage) {
  EXPECT_EQ(failure_of([] { check_deadline_and_cancel(Deadline::none(), nullptr); }), "");
  CancelFlag cancel;
  cancel.cancel();
  EXPECT_EQ(failure_of([&] { check_deadline_and_cancel(Deadline::none(), &cancel); }),
            "Query cancelled");
  // This check takes no time argument, so the deadline is placed in the real past: start two
  // seconds ago, end one second ago.
  const auto start = Clock::now() - std::chrono::seconds(2);
  Deadline passed = Deadline::at(start, start + std::chrono::seconds(1));
  EXPECT_EQ(failure_of([&] { check_deadline_and_cancel(passed, nullptr); }),
            std::string(kQueryTimedOutHintText));
}

TEST(QueryLimitsTest, LimitErrorsAreToldFromValueErrors) {
  struct Case {
    EngineError error;
    bool limit;
  };
  // Limit errors and value errors below are built by this same factory, so the error kind alone
  // cannot separate them and the message has to decide.
  const auto exec = [](std::string_view text) {
    return EngineError::cypher_execution(std::string(text));
  };
  // "The query timed out" resembles a limit text but must come out false, so a loose search for
  // "timed out" or "overflow" would fail this table.
  const std::vector<Case> cases = {
      {exec(kQueryTimedOutHintText), true},
      {exec(kQueryTimedOutText), true},
      {exec(kNodeScanTimedOutText), true},
      {exec(kQueryCancelledText), true},
      {EngineError::cancelled(), true},
      {EngineError::cypher_timeout(std::string(kQueryTimedOutText), 12, 10), true},
      {exec(work_budget_exceeded_message(6, kUnitRows, "UNWIND", 5)), true},
      {exec(work_budget_consumed_message(7, kUnitCollectionItems, "range()", 5)), true},
      {exec(safety_ceiling_message(10'000'001, kUnitRows, "MATCH")), true},
      {exec(row_count_overflow_message("CALL subquery row join")), true},
      {exec(count_overflow_message(kUnitCollectionItems, "collect()")), true},
      // Value errors, including ones that merely mention a limit.
      {exec("Integer division by zero"), false},
      {exec("Integer overflow in sum: result is outside the 64-bit integer range"), false},
      {exec("range() value overflow"), false},
      {exec("The query timed out"), false},
      {EngineError::type_mismatch("n.age", "Int64", "String"), false},
      {EngineError::invalid_argument("Query parameters must be a JSON object"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_limit_error(c.error), c.limit) << c.error.what();
}

}  // namespace
}  // namespace tovlex::cypher
