#include "engine/util/clock.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

using std::chrono::nanoseconds;

// Instants split into days, second of day and nanoseconds; before 1970 the split rounds down,
// so the second of day and the nanoseconds never go negative.
TEST(ClockTest, InstantsSplitIntoDaysSecondsAndNanos) {
  struct Case {
    std::int64_t unix_nanos;
    std::int64_t seconds;
    std::uint32_t nanos;
    std::int64_t days;
    std::uint32_t second_of_day;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0},
      {1'500'000'000, 1, 500'000'000, 0, 1},
      {86'399'999'999'999, 86'399, 999'999'999, 0, 86'399},
      {86'400'000'000'000, 86'400, 0, 1, 0},
      {-1, -1, 999'999'999, -1, 86'399},
      {-86'400'000'000'000, -86'400, 0, -1, 0},
      {-86'400'000'000'001, -86'401, 999'999'999, -2, 86'399},
      // 2024-03-31T01:30:00.25Z, the night a European zone moves its clocks
      {1'711'848'600'250'000'000, 1'711'848'600, 250'000'000, 19'813, 5'400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_nanos);
    const UtcInstant at = utc_instant(WallClock::time_point(
        std::chrono::duration_cast<WallClock::duration>(nanoseconds(c.unix_nanos))));
    EXPECT_EQ(at.unix_seconds, c.seconds);
    EXPECT_EQ(at.nanos, c.nanos);
    EXPECT_EQ(at.days(), c.days);
    EXPECT_EQ(at.second_of_day(), c.second_of_day);
  }
}

}  // namespace
}  // namespace tovlex
