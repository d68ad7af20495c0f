/*
 * Splits a wall-clock reading into whole seconds and nanoseconds, and those seconds into day and
 * time of day, rounding down throughout so that instants before 1970 still get non-negative
 * remainders.
 */
#include "engine/util/clock.h"

namespace tovlex {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Division in C++ truncates toward zero, so an inexact negative quotient needs one less: second -1
// gives 0, corrected to day -1, and second_of_day() then gives 86399.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

WallClock::time_point utc_now() noexcept { return WallClock::now(); }

std::int64_t UtcInstant::days() const noexcept { return floor_div(unix_seconds, kSecondsPerDay); }

std::uint32_t UtcInstant::second_of_day() const noexcept {
  return static_cast<std::uint32_t>(unix_seconds - days() * kSecondsPerDay);
}

UtcInstant utc_instant(WallClock::time_point t) noexcept {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t s = floor_div(ns, kNanosPerSecond);
  return UtcInstant{s, static_cast<std::uint32_t>(ns - s * kNanosPerSecond)};
}

}  // namespace tovlex
