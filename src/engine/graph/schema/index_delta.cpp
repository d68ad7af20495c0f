/*
 * Tracks which rows an index has yet to take in: rows at or above a bound, plus marked rows below
 * it. Writers mark rows, and a refresh claims the outstanding work with take_pending, which clears
 * the marks and moves the bound in one step. The sets change under mu_, while atomic copies of
 * their sizes let pending and is_replaced answer without the lock.
 */
#include "engine/graph/schema/index_delta.h"

#include <algorithm>
#include <utility>

namespace tovlex {

IndexDelta::IndexDelta(const IndexDelta& o) : auto_refresh_limit_(o.auto_refresh_limit_) {
  std::lock_guard lock(o.mu_);
  changed_ = o.changed_;
  changed_count_.store(changed_.size(), std::memory_order_release);
  replaced_ = o.replaced_;
  replaced_count_.store(replaced_.size(), std::memory_order_release);
  indexed_bound_.store(o.indexed_bound_.load(std::memory_order_acquire),
                       std::memory_order_release);
  refreshes_.store(o.refreshes_.load(std::memory_order_acquire), std::memory_order_release);
}

IndexDelta& IndexDelta::operator=(const IndexDelta& o) {
  if (this == &o) return *this;
  // Copying o into a local first means that o's lock is released before this one's is taken, so
  // two deltas assigned to each other on two threads cannot deadlock.
  IndexDelta copy(o);
  std::lock_guard lock(mu_);
  changed_ = std::move(copy.changed_);
  changed_count_.store(changed_.size(), std::memory_order_release);
  replaced_ = std::move(copy.replaced_);
  replaced_count_.store(replaced_.size(), std::memory_order_release);
  indexed_bound_.store(copy.indexed_bound_.load(std::memory_order_relaxed),
                       std::memory_order_release);
  refreshes_.store(copy.refreshes_.load(std::memory_order_relaxed), std::memory_order_release);
  auto_refresh_limit_ = copy.auto_refresh_limit_;
  return *this;
}

void IndexDelta::mark_changed(std::uint32_t row) {
  // A row at or above the bound is outstanding by its position already.
  if (row >= indexed_bound_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  changed_.insert(row);
  changed_count_.store(changed_.size(), std::memory_order_release);
}

void IndexDelta::mark_replaced(std::uint32_t row) {
  if (row >= indexed_bound_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  // A replaced row is also a changed one. unmark, take_pending and reset clear both sets, so
  // replaced_ stays a subset of changed_.
  changed_.insert(row);
  changed_count_.store(changed_.size(), std::memory_order_release);
  replaced_.insert(row);
  replaced_count_.store(replaced_.size(), std::memory_order_release);
}

void IndexDelta::unmark(std::uint32_t row) {
  std::lock_guard lock(mu_);
  changed_.erase(row);
  changed_count_.store(changed_.size(), std::memory_order_release);
  replaced_.erase(row);
  replaced_count_.store(replaced_.size(), std::memory_order_release);
}

void IndexDelta::advance_bound_past(std::uint32_t row) {
  std::lock_guard lock(mu_);
  // The bound moves only when the row sits exactly on it: at bound 50, row 50 gives 51, while row
  // 52 changes nothing, as 50 and 51 would be skipped. UINT32_MAX is left out because adding one
  // would wrap the bound to 0.
  if (indexed_bound_.load(std::memory_order_relaxed) == row && row != UINT32_MAX)
    indexed_bound_.store(row + 1, std::memory_order_release);
}

bool IndexDelta::is_marked(std::uint32_t row) const {
  std::lock_guard lock(mu_);
  return changed_.contains(row);
}

bool IndexDelta::is_replaced(std::uint32_t row) const {
  // Spares the lock in the case where no row is replaced.
  if (replaced_count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mu_);
  return replaced_.contains(row);
}

std::uint64_t IndexDelta::pending(std::uint64_t row_count) const noexcept {
  // Row numbers are 32-bit; the count is taken on the same width and never goes below zero.
  const auto rows = static_cast<std::uint32_t>(row_count);
  // 120 rows, bound 100 and 3 marks give 23. The two loads are separate, so under concurrent
  // writes the result is an estimate.
  const std::uint32_t bound = indexed_bound_.load(std::memory_order_acquire);
  const std::uint64_t fresh = rows > bound ? rows - bound : 0;
  return changed_count_.load(std::memory_order_acquire) + fresh;
}

std::optional<IndexDelta::Taken> IndexDelta::take_pending(std::uint64_t row_count) {
  std::lock_guard lock(mu_);
  const std::uint32_t old_bound = indexed_bound_.load(std::memory_order_relaxed);
  // Returning here leaves the refresh count alone, so it moves only when work was handed out.
  if (changed_.empty() && old_bound >= row_count) return std::nullopt;
  Taken taken;
  // The marks now exist only in the result, and the caller must fold them in. With marks {4, 9},
  // bound 100 and 120 rows, it gets those two, count 2, and the range 100 to 119.
  taken.changed = std::exchange(changed_, {});
  taken.count = taken.changed.size();
  changed_count_.store(0, std::memory_order_release);
  replaced_.clear();
  replaced_count_.store(0, std::memory_order_release);
  taken.old_bound = old_bound;
  // The larger value wins, so a smaller row count cannot pull the bound back.
  taken.new_bound = static_cast<std::uint32_t>(std::max<std::uint64_t>(row_count, old_bound));
  indexed_bound_.store(taken.new_bound, std::memory_order_release);
  refreshes_.fetch_add(1, std::memory_order_acq_rel);
  return taken;
}

IndexDelta::Snapshot IndexDelta::snapshot() const {
  Snapshot s;
  {
    std::lock_guard lock(mu_);
    s.changed.assign(changed_.begin(), changed_.end());
    s.indexed_bound = indexed_bound_.load(std::memory_order_relaxed);
    s.auto_refresh_limit = auto_refresh_limit_;
  }
  // Sorted after the lock is released, which keeps writers from waiting on it.
  std::sort(s.changed.begin(), s.changed.end());
  return s;
}

// refreshes_ is left running, because captured entries compare it with the count they recorded.
// Without a limit argument the present one stays.
void IndexDelta::reset(std::uint32_t indexed_bound,
                       std::optional<std::uint64_t> auto_refresh_limit) {
  std::lock_guard lock(mu_);
  changed_.clear();
  changed_count_.store(0, std::memory_order_release);
  replaced_.clear();
  replaced_count_.store(0, std::memory_order_release);
  indexed_bound_.store(indexed_bound, std::memory_order_release);
  if (auto_refresh_limit) auto_refresh_limit_ = *auto_refresh_limit;
}

}  // namespace tovlex
