/*
 * Checks deadlines and cancel flags separately, then together through the functions that turn them
 * into an error or a text. Instants are mostly placed at fixed offsets from a captured clock
 * reading, so expected limits are exact while elapsed times get only a lower bound. The throwing
 * check and the text form rank the two causes differently, and the tests hold both orders.
 */
#include "engine/util/deadline.h"

#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "engine/util/error.h"

namespace tovlex {
namespace {

using namespace std::chrono_literals;
using Clock = Deadline::Clock;

TEST(Deadline, ZeroMeansNoDeadline) {
  // A timeout of 0 ms equals no deadline, not one that has passed already.
  for (Deadline d : {Deadline::none(), Deadline::after_ms(0)}) {
    EXPECT_FALSE(d.is_set());
    EXPECT_FALSE(d.expired());
    EXPECT_EQ(d.remaining(), Clock::duration::max());
    EXPECT_EQ(d.limit_ms(), 0u);
  }
}

TEST(Deadline, ExpiryIsStrictlyAfterTheInstant) {
  const auto now = Clock::now();
  // The first argument is the start and the second the instant: from -50 ms to -10 ms gives a
  // limit of 40 ms, while elapsed time keeps counting beyond it.
  Deadline d = Deadline::at(now - 50ms, now - 10ms);
  EXPECT_TRUE(d.is_set());
  EXPECT_TRUE(d.expired());
  EXPECT_FALSE(d.expired_at(d.instant()));
  EXPECT_TRUE(d.expired_at(d.instant() + 1ns));
  EXPECT_EQ(d.remaining(), Clock::duration::zero());
  EXPECT_EQ(d.limit_ms(), 40u);
  EXPECT_GE(d.elapsed_ms(), 50u);

  Deadline later = Deadline::after_ms(3'600'000);
  EXPECT_FALSE(later.expired());
  EXPECT_GT(later.remaining(), Clock::duration::zero());
  EXPECT_EQ(later.limit_ms(), 3'600'000u);
}

TEST(Deadline, DefaultHasNeitherDeadlineNorStart) {
  const Deadline d;
  EXPECT_FALSE(d.is_set());
  EXPECT_FALSE(d.expired());
  EXPECT_EQ(d.elapsed_ms(), 0u);
  EXPECT_EQ(d.limit_ms(), 0u);
  EXPECT_EQ(d.remaining(), Clock::duration::max());
  // none() starts now.
  EXPECT_LE(Deadline::none().elapsed_ms(), 1000u);
}

// Whatever clock a check reads first, a deadline counts as passed exactly when the monotonic
// clock is past it: instants far behind, just behind, just ahead and far ahead of now, and one
// that passes while it is watched.
TEST(Deadline, ExpiryFollowsThePreciseClockAtEveryDistance) {
  const auto now = Clock::now();
  for (std::chrono::milliseconds offset : {-3'600'000ms, -50ms, -9ms, -5ms, -1ms}) {
    EXPECT_TRUE(Deadline::at(now - 2h, now + offset).expired()) << offset.count();
  }
  // Each open case reads the clock afresh, so time spent on earlier checks does not shorten its
  // margin.
  for (std::chrono::milliseconds offset : {3'600'000ms, 10'000ms}) {
    EXPECT_FALSE(Deadline::at(now, Clock::now() + offset).expired()) << offset.count();
  }
  const Deadline soon = Deadline::at(Clock::now(), Clock::now() + 3ms);
  bool passed = false;
  // The 2 s bound ends the loop even if expiry is never reported.
  while (!passed && Clock::now() < soon.instant() + 2s) {
    passed = soon.expired();
    if (!passed) std::this_thread::sleep_for(100us);
  }
  ASSERT_TRUE(passed) << "the deadline was still open 2 s after its instant";
  // Read after expired() returned true, so a deadline reported early would fail here.
  EXPECT_GT(Clock::now(), soon.instant());
}

TEST(Deadline, HugeTimeoutsSaturate) {
  // This many milliseconds exceeds what a signed 64-bit nanosecond count can hold (about 292
  // years); a wrapped sum could land in the past and expire at once.
  Deadline d = Deadline::after_ms(std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(d.is_set());
  EXPECT_FALSE(d.expired());
  EXPECT_GT(d.remaining(), 24h * 365 * 100);
}

TEST(Deadline, CheckPutsTheCancelFlagFirst) {
  const auto now = Clock::now();
  const Deadline passed = Deadline::at(now - 20ms, now - 5ms);
  const Deadline open = Deadline::none();
  CancelFlag set;
  set.cancel();
  const CancelFlag unset;

  EXPECT_NO_THROW(check(open, unset));
  EXPECT_NO_THROW(check(open, nullptr));

  try {
    check(passed, unset);
    FAIL() << "passed deadline not reported";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CypherTimeout);
    EXPECT_EQ(e.message(), kQueryTimedOutHintText);
    // The limit is the distance between the two instants, 20 - 5 = 15 ms.
    EXPECT_EQ(e.limit_ms(), 15u);
    EXPECT_GE(e.elapsed_ms(), 20u);
  }
  try {
    check(passed, unset, kNodeScanTimedOutText);
    FAIL() << "passed deadline not reported";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message(), kNodeScanTimedOutText);
  }
  // With the flag set, the passed deadline must also end as Cancelled, which shows that the flag
  // outranks the clock here.
  for (const Deadline& d : {open, passed}) {
    try {
      check(d, set);
      FAIL() << "cancel not reported";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
      EXPECT_EQ(e.display(), "Query cancelled");
    }
  }

  // The text form looks at the clock first.
  EXPECT_EQ(limit_failure_text(passed, &set), kQueryTimedOutHintText);
  EXPECT_EQ(limit_failure_text(open, &set), kQueryCancelledText);
  EXPECT_EQ(limit_failure_text(open, &unset), "");
  EXPECT_EQ(limit_failure_text(open, nullptr), "");
}

TEST(Deadline, TimeoutTextIsComplete) { EXPECT_EQ(kQueryTimedOutHintText.size(), 378u); }

TEST(Deadline, CheckPositions) {
  EXPECT_TRUE(is_check_position(0));
  EXPECT_FALSE(is_check_position(4095));
  EXPECT_TRUE(is_check_position(4096));
  EXPECT_FALSE(is_check_position(4097));
}

TEST(CancelFlag, CopiesShareOneFlagAcrossThreads) {
  CancelFlag a;
  CancelFlag b = a;
  CancelFlag other;
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == other);
  // The thread cancels its own copy, and join() finishes before the reads, so the result does not
  // depend on timing.
  std::thread([b] { b.cancel(); }).join();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(other.is_cancelled());
  a.reset();
  EXPECT_FALSE(b.is_cancelled());
  b.raw()->store(true);
  EXPECT_TRUE(a.is_cancelled());
}

}  // namespace
}  // namespace tovlex
