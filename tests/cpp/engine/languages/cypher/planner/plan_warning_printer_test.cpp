/*
 * Checks the text the default plan-warning printer puts on stderr for a list of warnings, as the
 * process-wide policy and the thread's suppression vary.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/languages/cypher/planner/planning_services.h"
#include "engine/languages/cypher/planner/warning_policy.h"

namespace tovlex::cypher {
namespace {

// The process-wide policy is shared by every test: put the default back whatever happens.
struct PolicyRestorer {
  ~PolicyRestorer() { set_query_warning_policy("stderr"); }
};

std::string printed_by_default_printer(const std::vector<std::string>& warnings) {
  // Default-constructed services are in force until this function returns, so the emit below
  // reaches the default printer.
  ScopedPlanningServices defaults{PlanningServices{}};
  ::testing::internal::CaptureStderr();
  planning_services()->emit_plan_warnings(warnings);
  return ::testing::internal::GetCapturedStderr();
}

TEST(PlanWarningPrinterTest, DefaultPrinterFollowsTheQueryWarningPolicy) {
  PolicyRestorer restore;
  const std::vector<std::string> warnings = {"unknown label :Persn", "second"};
  struct Case {
    const char* policy;
    bool thread_suppressed;
    std::string expected;
  };
  const Case cases[] = {
      {"stderr", false, "warning: unknown label :Persn\nwarning: second\n"},
      {"silent", false, ""},
      {"pywarn", false, ""},
      {"stderr", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + (c.thread_suppressed ? " suppressed" : ""));
    set_query_warning_policy(c.policy);
    // Built only for suppressed cases and destroyed with each iteration, so one case's suppression
    // cannot silence the next.
    std::optional<ScopedWarningSuppression> quiet;
    if (c.thread_suppressed) quiet.emplace();
    EXPECT_EQ(printed_by_default_printer(warnings), c.expected);
  }
  // With printing on and suppression ended, the empty output below can only come from the empty
  // list.
  set_query_warning_policy("stderr");
  EXPECT_EQ(printed_by_default_printer({}), "");
}

}  // namespace
}  // namespace tovlex::cypher
