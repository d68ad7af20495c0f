// A lazily filled, read-mostly cache of immutable shared entries, cleared whole.
//
// The in-memory graphs keep such caches beside their slots (peer counts, type adjacency, index
// lookups). A reader that misses builds the entry without holding any lock and stores it under
// the write lock; when another builder stored the same key first, the first stored entry is kept
// and returned to both. Entries are never changed in place, so a reader may keep using one after
// the cache was cleared.
//
// A poisoned lock (a writer failed while holding it) is tolerated: readers bypass the map and
// rebuild without storing, and a clear leaves the map as it is. The caches are derived data;
// a failed fill must not stop queries or mutations.
#pragma once

#include <atomic>
#include <optional>
#include <cstddef>
#include <new>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "engine/util/arc.h"
#include "engine/util/fork_safety.h"
#include "engine/util/rwlock.h"

namespace tovlex {

template <class K, class V, class Hash = absl::Hash<K>>
class DerivedCache {
 public:
  using Map = absl::flat_hash_map<K, Arc<V>, Hash>;
  // Filled by readers, so held across a fork (fork_safety.h).
  using Lock = RwLock<Map, ForkSafeSharedMutex<fork_safety::Rank::GraphCaches>>;

  DerivedCache() : lock_("derived cache RwLock poisoned") {}
  // A copy of a graph starts with an empty cache.
  DerivedCache(const DerivedCache&) : DerivedCache() {}
  DerivedCache(DerivedCache&&) noexcept : DerivedCache() {}
  DerivedCache& operator=(const DerivedCache&) {
    clear();
    return *this;
  }

  // The entry for `key`, built with `build()` (returning V) on a miss. `build` may throw; then
  // nothing is stored.
  template <class Build>
  Arc<V> get_or_build(const K& key, Build&& build) {
    {
      auto r = lock_.read(OnPoison::Tolerate);
      if (!r.poisoned()) {
        auto it = r->find(key);
        if (it != r->end()) return it->second;
      }
    }
    Arc<V> fresh = make_arc<V>(build());
    auto w = lock_.write(OnPoison::Tolerate);
    if (w.poisoned()) return fresh;
    // A map that cannot grow for the entry (memory ran out) is left as it was: the entry is
    // answered without being kept, and the lock is not poisoned, so later readers still use
    // the cache.
    try {
      auto [it, inserted] = w->try_emplace(key, fresh);
      filled_.store(true, std::memory_order_release);
      return it->second;
    } catch (const std::bad_alloc&) {
      return fresh;
    }
  }

  // Empties the map, keeping its capacity. A poisoned lock leaves the map alone.
  //
  // Mutations clear on every edge change, so a cache nobody filled since the last clear is
  // skipped without taking the lock; clears run with the graph held exclusively, so no fill can
  // race with this test.
  void clear() {
    if (!filled_.load(std::memory_order_acquire) && !lock_.poisoned()) return;
    auto w = lock_.write(OnPoison::Tolerate);
    if (w.poisoned()) return;
    // erase() of every element keeps the table's allocation, unlike clear() on a large table.
    for (auto it = w->begin(); it != w->end();) w->erase(it++);
    filled_.store(false, std::memory_order_release);
  }

  // False when nothing was stored since the cache was last emptied, read without the lock: a
  // reader may skip the lookup then. True answers may be stale; look the key up to be sure.
  bool maybe_filled() const noexcept { return filled_.load(std::memory_order_acquire); }

  // The entry for `key` when one is stored; never builds one.
  std::optional<Arc<V>> find(const K& key) {
    auto r = lock_.read(OnPoison::Tolerate);
    if (r.poisoned()) return std::nullopt;
    auto it = r->find(key);
    if (it == r->end()) return std::nullopt;
    return it->second;
  }

  bool contains(const K& key) {
    auto r = lock_.read(OnPoison::Tolerate);
    return !r.poisoned() && r->contains(key);
  }
  std::size_t size() {
    auto r = lock_.read(OnPoison::Tolerate);
    return r->size();
  }
  // The lock itself, for callers that fill the map by their own protocol and for tests. The
  // map may be filled through it, so the next clear() takes the lock.
  Lock& lock() {
    filled_.store(true, std::memory_order_release);
    return lock_;
  }

 private:
  Lock lock_;
  std::atomic<bool> filled_{false};
};

}  // namespace tovlex
