// DiskPropertyIndexes: the property index bundles a disk graph owns.
//
// The registry builds bundles from the graph's column stores, opens them lazily from the graph's
// directories, caches what it opened (an empty entry remembers that a pair has no usable index),
// drops them and rebuilds them in bulk. Typed indexes serve one (node type, property) pair,
// global ones a property over every node type.
//
// Currency. A bundle describes the nodes as they were when it was built. Each built index keeps
// a change record: the graph's node count and node-change stamp at the build. An index is
// current while the graph has no more nodes than then and no node was added, removed or written
// since (the stamp has not moved). Indexes found on disk but not built by this graph object are current while the graph has
// not changed a node since it was made. A stale index is never handed out as current: callers
// fall back to reading the nodes.
//
// Locks: each map has its own lock, taken only around the map access and never across file
// I/O; two threads that miss one pair both open it and the later store wins. Opened indexes are
// immutable and shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/graph/storage/disk/disk_property_index.h"
#include "engine/util/fork_safety.h"

namespace tovlex {

class DiskGraph;

// When an index was built, against what the graph is now.
struct DiskIndexChangeRecord {
  std::uint32_t row_bound = 0;
  std::uint64_t stamp = 0;
};

// The fork family of the index tables' locks (a fork waits until no thread is inside one).
fork_safety::LockFamily& disk_index_lock_family();

class DiskPropertyIndexes {
 public:
  using IndexPtr = std::shared_ptr<const DiskPropertyIndex>;
  using TypedKey = std::pair<std::string, std::string>;

  DiskPropertyIndexes() = default;
  // A copy with the same cache (sharing the opened indexes), sets and change records.
  DiskPropertyIndexes(const DiskPropertyIndexes& o) { *this = o; }
  DiskPropertyIndexes& operator=(const DiskPropertyIndexes& o);

  // ---- lookups ----
  // Whether a usable typed index exists: the cached answer, else (uncached) whether the bundle
  // opens, looked at afresh on every call.
  static bool has_typed(const DiskGraph& g, std::string_view type, std::string_view property);
  // The typed index when it exists and is current. A miss opens the bundle once and caches the
  // outcome; a bundle that fails to open is remembered as absent until it is built or dropped.
  static IndexPtr get_typed(const DiskGraph& g, std::string_view type, std::string_view property);
  // The global index when one exists, current or not (callers test currency and exclusion).
  static IndexPtr open_global(const DiskGraph& g, std::string_view property);

  // ---- changes (the graph's writers) ----
  // Drops the typed index: false when there is none; else it is forgotten, marked dropped and
  // its files in the writing directory removed. Throws the first removal failure.
  static bool drop_typed(DiskGraph& g, std::string_view type, std::string_view property);
  // Builds, writes and caches the typed index from the type's live nodes: the property's string
  // cells (the empty string included); for "title" and "id" without a column of that name, the
  // node's non-empty string title or id. Throws the directory's and the writer's errors; the
  // pair then stays uncached. Returns the number of (value, node) entries written.
  static std::uint64_t build_typed(DiskGraph& g, std::string_view type, std::string_view property);
  // The same over every live node; empty strings are left out.
  static std::uint64_t build_global(DiskGraph& g, std::string_view property);
  // Rebuilds the cached and discovered indexes that are not current (every one with `force`),
  // skipping dropped and excluded ones. Returns how many were built; the first build failure
  // is thrown (the builds before it stay).
  static std::uint64_t rebuild_all(DiskGraph& g, bool force);

  // ---- currency ----
  static bool typed_state_check(const DiskGraph& g, std::string_view type,
                                std::string_view property);
  static bool global_state_check(const DiskGraph& g, std::string_view property);

  // ---- bundles in a directory ----
  // The current bundle of the pair, else the older one; null when neither exists.
  static IndexPtr open_typed_bundle(const std::string& dir, std::string_view type,
                                    std::string_view property);
  static IndexPtr open_global_bundle(const std::string& dir, std::string_view property);
  // The eight files of a typed pair: the current members, then the older ones.
  static std::array<std::string, 8> typed_bundle_files(const std::string& dir,
                                                       std::string_view type,
                                                       std::string_view property);
  // The global properties of the current global bundles in `dir`; none when the directory is
  // missing or anything in it fails to parse.
  static std::set<std::string> scan_global_bundles(const std::string& dir);

  // ---- loader marks ----
  // Indexes of these must not be used (and are not rebuilt) until built again.
  void exclude_typed(std::string type, std::string property);
  void exclude_global(std::string property);
  bool global_excluded(std::string_view property) const;
  // The bundles a new generation must not take over: the typed pairs dropped or marked
  // unusable, and the global properties marked unusable.
  std::set<TypedKey> uncarried_typed() const;
  std::set<std::string> uncarried_global() const;
  // Whether this graph object has written a bundle.
  bool indexes_written() const noexcept { return indexes_written_; }

 private:
  static bool state_current(const DiskGraph& g, const std::optional<DiskIndexChangeRecord>& rec);
  // The directories searched for bundles, the writing one first.
  static std::vector<std::string> search_dirs(const DiskGraph& g);
  // Where the graph writes bundles (after ensure_working_dir).
  static std::string write_dir(DiskGraph& g);
  // Collects the pairs of one build.
  static std::vector<std::pair<std::string, std::uint32_t>> collect(
      const DiskGraph& g, std::optional<std::string_view> type, std::string_view property);

  mutable std::shared_mutex typed_mu_;
  // Caches filled by readers too (a memo: filling one changes no answer).
  mutable absl::flat_hash_map<TypedKey, IndexPtr> typed_;
  mutable std::shared_mutex global_mu_;
  mutable absl::flat_hash_map<std::string, IndexPtr> global_;
  mutable std::shared_mutex sets_mu_;
  std::set<TypedKey> dropped_typed_;
  std::set<TypedKey> excluded_typed_;
  std::set<std::string, std::less<>> excluded_global_;
  mutable std::shared_mutex records_mu_;
  absl::flat_hash_map<TypedKey, DiskIndexChangeRecord> typed_records_;
  absl::flat_hash_map<std::string, DiskIndexChangeRecord> global_records_;
  bool indexes_written_ = false;
  // Declared after the locks they name, in the order the locks nest.
  fork_safety::LockFamily::Member typed_fork_ = disk_index_lock_family().join(typed_mu_);
  fork_safety::LockFamily::Member global_fork_ = disk_index_lock_family().join(global_mu_);
  fork_safety::LockFamily::Member sets_fork_ = disk_index_lock_family().join(sets_mu_);
  fork_safety::LockFamily::Member records_fork_ = disk_index_lock_family().join(records_mu_);
};

}  // namespace tovlex
