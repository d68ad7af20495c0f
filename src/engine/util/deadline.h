// Query deadlines, cancel flags and the texts a run reports when it hits either.
//
// A Deadline is an optional instant on the monotonic clock plus the instant the run started, so
// a timeout can report how long the run took and what its limit was. A CancelFlag is a shared
// atomic flag: copies see the same flag, and another thread (the Python interrupt handler, an
// MCP cancel request) sets it. Both are checked by long loops every kCheckInterval items.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "engine/util/arc.h"

namespace tovlex {

// ---- texts of a run stopped by its limits ----
inline constexpr std::string_view kQueryTimedOutText = "Query timed out";
inline constexpr std::string_view kQueryTimedOutHintText =
    "Query timed out. Hints: anchor the query with MATCH (n {id: ...}) or a pattern property "
    "matching an indexed column (e.g. MATCH (n {label: 'X'})). To allow a longer run, raise this "
    "call's deadline — timeout_ms=N in Python and in the MCP cypher_query tool, --timeout-ms N on "
    "the CLI, or kg.set_default_timeout(ms) for every later Python query on that graph; 0 means no "
    "deadline.";
inline constexpr std::string_view kNodeScanTimedOutText =
    "Query timed out during node scan. Hint: add an index on a predicate property (create_index), "
    "anchor with MATCH (n {id: ...}), or raise timeout_ms.";
inline constexpr std::string_view kQueryCancelledText = "Query cancelled";
// What a graph algorithm reports when its deadline passes or its cancel flag is set, whoever
// called it (a CALL procedure, a Python algorithm method, the command line or the MCP server).
inline constexpr std::string_view PROCEDURE_TIMEOUT_MESSAGE =
    "CALL procedure timed out. To extend the deadline, pass timeout_ms=N in Python or in the MCP "
    "cypher_query tool, or --timeout-ms N on the CLI; 0 means no deadline. Scope to a subgraph "
    "with {node_type: '...', where: '...'} to run on fewer nodes.";

// Loops look at the clock and the cancel flag before every item whose position is a multiple of
// this (position 0 included).
inline constexpr std::uint64_t kCheckInterval = 4096;
constexpr bool is_check_position(std::uint64_t position) { return position % kCheckInterval == 0; }

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline and no start. The clock is not read: a member that is assigned later costs
  // nothing. Its elapsed time is 0.
  Deadline() = default;
  // No deadline; the start is now.
  static Deadline none() { return Deadline(Clock::now(), Clock::time_point{}, false); }
  // A deadline `ms` milliseconds from now; 0 means no deadline. Far-off values saturate.
  static Deadline after_ms(std::uint64_t ms);
  // A deadline at a given instant for a run that started at `start`.
  static Deadline at(Clock::time_point start, Clock::time_point deadline);

  bool is_set() const { return has_deadline_; }
  Clock::time_point start() const { return start_; }
  // The instant itself; only meaningful when is_set().
  Clock::time_point instant() const { return deadline_; }

  // Passed when the clock is strictly later than the deadline; never without one. Far from the
  // deadline this reads a cheaper, coarser clock that cannot be ahead of it.
  bool expired() const { return has_deadline_ && passed(); }
  bool expired_at(Clock::time_point now) const { return has_deadline_ && now > deadline_; }
  // Time left, zero once passed; Clock::duration::max() without a deadline.
  Clock::duration remaining() const;
  // Milliseconds from the start to now (0 without a start), and from the start to the deadline
  // (0 without one); both 0 when negative.
  std::uint64_t elapsed_ms() const;
  std::uint64_t limit_ms() const;

 private:
  Deadline(Clock::time_point start, Clock::time_point deadline, bool has_deadline)
      : start_(start), deadline_(deadline), has_deadline_(has_deadline), has_start_(true) {}
  bool passed() const;

  Clock::time_point start_{};
  Clock::time_point deadline_{};
  bool has_deadline_ = false;
  bool has_start_ = false;
};

// A shared cancel flag. Default construction makes a fresh, unset flag; copies share it. A check
// only reads it: whether a run stopped on it is told by how the run ended, not by its looks.
class CancelFlag {
 public:
  // The flag's atomic, for signal handlers and foreign code that only get an address.
  struct Shared {
    std::atomic<bool> raised{false};
  };

  CancelFlag() : shared_(make_arc<Shared>()) {}

  void cancel() const { shared_->raised.store(true, std::memory_order_relaxed); }
  // Clears the flag so that the next run on it can start (the flag is reused between queries).
  void reset() const { shared_->raised.store(false, std::memory_order_relaxed); }
  // A plain load: a set flag only has to be seen at the next check.
  bool is_cancelled() const { return shared_->raised.load(std::memory_order_relaxed); }
  std::atomic<bool>* raw() const { return &shared_->raised; }
  Shared* shared() const { return shared_.get(); }

  friend bool operator==(const CancelFlag& a, const CancelFlag& b) {
    return Arc<Shared>::ptr_eq(a.shared_, b.shared_);
  }

 private:
  Arc<Shared> shared_;
};

// Stops a run that hit a limit: a set cancel flag throws EngineError::cancelled(); otherwise a
// passed deadline throws a CypherTimeout with `timeout_text`, the elapsed and the limit
// milliseconds. The flag wins when both hold, as the run was stopped on purpose.
void check(const Deadline& deadline, const CancelFlag& cancel,
           std::string_view timeout_text = kQueryTimedOutHintText);
void check(const Deadline& deadline, const CancelFlag* cancel,
           std::string_view timeout_text = kQueryTimedOutHintText);

// The message form used by steps that report failures as text: the deadline is looked at first
// (its text), then the flag ("Query cancelled"); empty when neither holds.
std::string_view limit_failure_text(const Deadline& deadline, const CancelFlag* cancel,
                                    std::string_view timeout_text = kQueryTimedOutHintText);

}  // namespace tovlex
