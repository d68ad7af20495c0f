// IndexDelta: how far a derived index (the nearest-neighbour index of an embedding store, a
// text index) lags behind the rows it is built over.
//
// An index is not rebuilt on every write. Rows below `indexed_bound` are covered by the index;
// writers mark covered rows whose content changed, and rows at or above the bound are new rows
// the index never saw, outstanding by position alone. Readers ask `pending` how much is
// outstanding and a refresh takes the outstanding rows out under the lock (`take_pending`).
//
// `changed_count` and `indexed_bound` are read without the lock as a freshness hint; what a
// refresh folds in is decided under the lock, so a mark is never lost between a writer and a
// refreshing reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/util/fork_safety.h"

namespace tovlex {

inline constexpr std::uint64_t kDefaultAutoRefreshLimit = 1000;

// The lock of an index's postings or graph (a vector index slot, a text index): read by every
// search, changed by a refresh, which reads the graph and then the delta under it.
using IndexSlotLock = ForkSafeSharedMutex<fork_safety::Rank::GraphIndexes>;

class IndexDelta {
 public:
  // Rows taken out by take_pending: the changed rows (unordered), their number, and the bound
  // before and after. The caller folds in `changed` and the rows old_bound .. new_bound - 1.
  struct Taken {
    absl::flat_hash_set<std::uint32_t> changed;
    std::uint64_t count = 0;
    std::uint32_t old_bound = 0;
    std::uint32_t new_bound = 0;
  };
  struct Snapshot {
    std::uint64_t auto_refresh_limit = kDefaultAutoRefreshLimit;
    std::uint32_t indexed_bound = 0;
    std::vector<std::uint32_t> changed;  // ascending
    bool operator==(const Snapshot&) const = default;
  };

  explicit IndexDelta(std::uint64_t auto_refresh_limit = kDefaultAutoRefreshLimit) noexcept
      : auto_refresh_limit_(auto_refresh_limit) {}
  // Copies take the source's lock, so a copy made while a reader refreshes is consistent.
  IndexDelta(const IndexDelta& o);
  IndexDelta& operator=(const IndexDelta& o);

  // Records a covered row whose content changed; rows at or above the bound are ignored.
  void mark_changed(std::uint32_t row);
  // Records a covered row that a new entity took (a slot freed and reused): changed, and what
  // the index holds for it belongs to another entity, so a reader must not use it until the
  // next refresh.
  void mark_replaced(std::uint32_t row);
  // Forgets a mark (used only when a failed statement is undone).
  void unmark(std::uint32_t row);
  // Outstanding rows for an owner holding `row_count` rows. Lock-free hint.
  std::uint64_t pending(std::uint64_t row_count) const noexcept;
  // Takes the outstanding rows out and moves the bound up to `row_count`; none when nothing is
  // outstanding.
  std::optional<Taken> take_pending(std::uint64_t row_count);
  // A row of another owner took the slot right at the bound: the bound moves past it, so the
  // next refresh does not look at it. Any other row leaves the bound alone.
  void advance_bound_past(std::uint32_t row);
  // (limit, bound, marked rows ascending).
  Snapshot snapshot() const;
  // Back to no marks with the given bound (0 after a drop, the row count after a full build);
  // the limit is kept unless a new one is given.
  void reset(std::uint32_t indexed_bound = 0,
             std::optional<std::uint64_t> auto_refresh_limit = std::nullopt);

  std::uint64_t changed_count() const noexcept {
    return changed_count_.load(std::memory_order_acquire);
  }
  std::uint32_t indexed_bound() const noexcept {
    return indexed_bound_.load(std::memory_order_acquire);
  }
  // How many times take_pending handed rows out: tells an undo whether the index may have
  // folded in a row since it was looked at, even when the bound did not move.
  std::uint64_t refreshes() const noexcept { return refreshes_.load(std::memory_order_acquire); }
  std::uint64_t auto_refresh_limit() const noexcept { return auto_refresh_limit_; }
  void set_auto_refresh_limit(std::uint64_t limit) noexcept { auto_refresh_limit_ = limit; }
  // Whether the row is marked (read under the lock).
  bool is_marked(std::uint32_t row) const;
  // Whether a new entity took the row since the index covered it (read under the lock).
  bool is_replaced(std::uint32_t row) const;
  // The number of such rows. Lock-free hint.
  std::uint64_t replaced_count() const noexcept {
    return replaced_count_.load(std::memory_order_acquire);
  }

 private:
  mutable ForkSafeMutex<fork_safety::Rank::IndexDeltas> mu_;
  absl::flat_hash_set<std::uint32_t> changed_;
  std::atomic<std::uint64_t> changed_count_{0};
  // The changed rows a new entity took: a subset of changed_, emptied with it.
  absl::flat_hash_set<std::uint32_t> replaced_;
  std::atomic<std::uint64_t> replaced_count_{0};
  std::atomic<std::uint32_t> indexed_bound_{0};
  std::atomic<std::uint64_t> refreshes_{0};
  std::uint64_t auto_refresh_limit_;
};

}  // namespace tovlex
