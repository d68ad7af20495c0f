#include "cli/interrupt.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <memory>

namespace tovlex::cli {
namespace {

void (*sigint_handler())(int) {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler;
}

extern "C" void host_handler(int) {}

// Commands run on several threads end in any order; whichever ends last, the action before the
// first one comes back (a hook giving back what it replaced would leave another hook's handler
// in place, and Ctrl-C would do nothing for the rest of the process).
TEST(InterruptHook, HooksEndingInAnyOrderGiveBackTheActionBeforeTheFirst) {
  struct sigaction host {};
  host.sa_handler = host_handler;
  sigemptyset(&host.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGINT, &host, &before), 0);
  for (const bool first_ends_first : {true, false}) {
    auto first = std::make_unique<InterruptHook>();
    void (*taken)(int) = sigint_handler();
    EXPECT_NE(taken, &host_handler);
    auto second = std::make_unique<InterruptHook>();
    EXPECT_EQ(sigint_handler(), taken);
    if (first_ends_first) {
      first.reset();
    } else {
      second.reset();
    }
    EXPECT_EQ(sigint_handler(), taken) << "one hook is still alive";
    first.reset();
    second.reset();
    EXPECT_EQ(sigint_handler(), &host_handler) << (first_ends_first ? "first ended first" : "last in, first out");
  }
  // Ctrl-C while a hook lives raises the command's flag and nothing else.
  {
    InterruptHook hook;
    EXPECT_FALSE(command_cancel_flag().is_cancelled());
    raise(SIGINT);
    EXPECT_TRUE(command_cancel_flag().is_cancelled());
  }
  sigaction(SIGINT, &before, nullptr);
}

}  // namespace
}  // namespace tovlex::cli
