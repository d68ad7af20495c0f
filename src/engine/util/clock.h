// The engine's one wall clock.
//
// Every time the engine writes down (the updated_at stamps of auto-timestamped writes, lock-owner
// records, operation reports) and every temporal function called without an argument reads it
// here, and it answers UTC. A reading of the machine's local zone would make a stamp disagree
// with datetime() by the zone's offset, and run backwards by an hour when daylight saving ends;
// so no code of the engine reads the local zone for "now".
#pragma once

#include <chrono>
#include <cstdint>

namespace tovlex {

using WallClock = std::chrono::system_clock;

// The current instant.
WallClock::time_point utc_now() noexcept;

// An instant split the way dates and timestamps count it.
struct UtcInstant {
  // Whole seconds since 1970-01-01T00:00:00Z, rounded down (so before 1970 too).
  std::int64_t unix_seconds = 0;
  // Nanoseconds into that second, below 1,000,000,000.
  std::uint32_t nanos = 0;

  // Days since 1970-01-01, rounded down.
  std::int64_t days() const noexcept;
  // Seconds since that day's midnight (UTC), 0 to 86399.
  std::uint32_t second_of_day() const noexcept;
};

UtcInstant utc_instant(WallClock::time_point t) noexcept;

}  // namespace tovlex
