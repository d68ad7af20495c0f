/*
 * Checks the process-wide warning policy and the per-thread override on top of it: a warning is
 * printed only under "stderr" and on a thread that is not suppressed. The tests set the policy by
 * name, then look at the name, the print decision or the captured stderr text.
 */
#include "engine/languages/cypher/planner/warning_policy.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/engine_error.h"

namespace tovlex::cypher {
namespace {

// Puts the process-wide policy back after each test.
class WarningPolicyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_query_warning_policy("stderr");
    // The override lives on the thread that runs the tests, so resetting the policy alone would
    // leave later tests silenced.
    set_thread_warnings_suppressed(false);
  }
};

TEST_F(WarningPolicyTest, NamesRoundTripAndDecidePrinting) {
  struct Case {
    const char* name;
    bool prints;
  };
  for (const Case& c : {Case{"silent", false}, Case{"pywarn", false}, Case{"stderr", true}}) {
    set_query_warning_policy(c.name);
    EXPECT_EQ(query_warning_policy_name(), c.name);
    EXPECT_EQ(query_warnings_print(), c.prints) << c.name;
  }
}

// Names match exactly: other case, an empty string or a leading space is refused.
TEST_F(WarningPolicyTest, UnknownNameIsRefusedAndKeepsThePolicy) {
  set_query_warning_policy("silent");
  for (const char* bad : {"STDERR", "", "loud", " silent"}) {
    EngineError e = test_support::engine_error([&] { set_query_warning_policy(bad); });
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgumentMessage);
    EXPECT_EQ(e.message(),
              "set_query_warning_policy expects 'stderr', 'silent' or 'pywarn'. Got '" +
                  std::string(bad) +
                  "'. 'stderr' prints `warning: ...` (the default), 'silent' prints nothing, "
                  "'pywarn' raises a UserWarning through the warnings module. "
                  "ResultView.warnings carries the warnings under every policy.");
  }
  // Silent was set before the loop, so four refused calls must have left it untouched.
  EXPECT_EQ(query_warning_policy(), QueryWarningPolicy::Silent);
}

TEST_F(WarningPolicyTest, ThreadOverrideSuppressesOnlyItsThread) {
  {
    ScopedWarningSuppression quiet;
    EXPECT_FALSE(query_warnings_print());
    bool other_thread_prints = false;
    // The join comes before the flag is read, so the other thread's write is finished by then.
    std::thread([&] { other_thread_prints = query_warnings_print(); }).join();
    EXPECT_TRUE(other_thread_prints);
  }
  EXPECT_TRUE(query_warnings_print());
}

TEST_F(WarningPolicyTest, PrintsOneLineUnderStderrOnly) {
  ::testing::internal::CaptureStderr();
  print_query_warning("first");
  set_query_warning_policy("silent");
  print_query_warning("second");
  // One comparison covers both calls, as "second" must add nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: first\n");
}

}  // namespace
}  // namespace tovlex::cypher
