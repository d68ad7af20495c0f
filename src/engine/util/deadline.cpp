#include "engine/util/deadline.h"

#include <time.h>

#include <string>
#include <type_traits>

#include "engine/util/error.h"

namespace tovlex {

namespace {

std::uint64_t non_negative_ms(Deadline::Clock::duration d) {
  if (d <= Deadline::Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The steady clock is the monotonic clock. Its coarse form is the same clock as of the last
// timer tick: never ahead of it, behind by at most its resolution, and a third of the price to
// read. Twice the resolution is the margin kept before a deadline; zero (the value before this
// is set, and where there is no coarse clock) always reads the precise clock.
Deadline::Clock::duration coarse_clock_margin() {
#if defined(__linux__) && defined(CLOCK_MONOTONIC_COARSE)
  static_assert(std::is_same_v<Deadline::Clock::duration, std::chrono::nanoseconds>);
  timespec resolution{};
  if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) != 0) return {};
  const std::chrono::nanoseconds step =
      std::chrono::seconds(resolution.tv_sec) + std::chrono::nanoseconds(resolution.tv_nsec);
  if (step <= std::chrono::nanoseconds::zero() || step > std::chrono::milliseconds(50)) return {};
  return 2 * step;
#else
  return {};
#endif
}

const Deadline::Clock::duration kCoarseMargin = coarse_clock_margin();

// Whether the coarse clock shows the deadline still at least the margin away.
bool coarse_clock_says_early(Deadline::Clock::time_point deadline) {
#if defined(__linux__) && defined(CLOCK_MONOTONIC_COARSE)
  if (kCoarseMargin == Deadline::Clock::duration::zero()) return false;
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return false;
  const Deadline::Clock::time_point coarse(std::chrono::seconds(now.tv_sec) +
                                           std::chrono::nanoseconds(now.tv_nsec));
  return coarse < deadline - kCoarseMargin;
#else
  (void)deadline;
  return false;
#endif
}

}  // namespace

bool Deadline::passed() const {
  if (coarse_clock_says_early(deadline_)) return false;
  return Clock::now() > deadline_;
}

Deadline Deadline::after_ms(std::uint64_t ms) {
  Deadline d = none();
  if (ms == 0) return d;
  d.has_deadline_ = true;
  // Saturate instead of overflowing the clock's representation for absurd timeouts.
  const auto headroom = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point::max() - d.start_);
  if (ms >= static_cast<std::uint64_t>(headroom.count())) {
    d.deadline_ = Clock::time_point::max();
  } else {
    d.deadline_ = d.start_ + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  return d;
}

Deadline Deadline::at(Clock::time_point start, Clock::time_point deadline) {
  return Deadline(start, deadline, true);
}

Deadline::Clock::duration Deadline::remaining() const {
  if (!has_deadline_) return Clock::duration::max();
  auto now = Clock::now();
  if (now >= deadline_) return Clock::duration::zero();
  return deadline_ - now;
}

std::uint64_t Deadline::elapsed_ms() const {
  return has_start_ ? non_negative_ms(Clock::now() - start_) : 0;
}

std::uint64_t Deadline::limit_ms() const {
  return has_deadline_ ? non_negative_ms(deadline_ - start_) : 0;
}

void check(const Deadline& deadline, const CancelFlag* cancel, std::string_view timeout_text) {
  if (cancel != nullptr && cancel->is_cancelled()) throw EngineError::cancelled();
  if (deadline.expired()) {
    throw EngineError::cypher_timeout(std::string(timeout_text), deadline.elapsed_ms(),
                                      deadline.limit_ms());
  }
}

void check(const Deadline& deadline, const CancelFlag& cancel, std::string_view timeout_text) {
  check(deadline, &cancel, timeout_text);
}

std::string_view limit_failure_text(const Deadline& deadline, const CancelFlag* cancel,
                                    std::string_view timeout_text) {
  if (deadline.expired()) return timeout_text;
  if (cancel != nullptr && cancel->is_cancelled()) return kQueryCancelledText;
  return {};
}

}  // namespace tovlex
