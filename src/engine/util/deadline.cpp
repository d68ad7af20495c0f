#include "engine/util/deadline.h"

#include <string>

#include "engine/util/error.h"

namespace tovlex {

namespace {

std::uint64_t non_negative_ms(Deadline::Clock::duration d) {
  if (d <= Deadline::Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

Deadline Deadline::after_ms(std::uint64_t ms) {
  Deadline d;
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
  Deadline d;
  d.start_ = start;
  d.deadline_ = deadline;
  d.has_deadline_ = true;
  return d;
}

Deadline::Clock::duration Deadline::remaining() const {
  if (!has_deadline_) return Clock::duration::max();
  auto now = Clock::now();
  if (now >= deadline_) return Clock::duration::zero();
  return deadline_ - now;
}

std::uint64_t Deadline::elapsed_ms() const { return non_negative_ms(Clock::now() - start_); }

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
