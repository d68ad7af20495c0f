// Spilling column stores to memory-mapped files under a memory limit.
//
// A graph may cap the heap bytes of its property columns. After each mutating statement (and in
// the consolidation pass of save and vacuum) the graph object asks spill_columns whether the
// heap parts of its column stores exceed the cap; if they do, the stores of the largest node
// types move their typed columns into files of a spill directory and memory-map them. Reads and
// writes go on unchanged: every column part is a MmapOrVec or MmapBytes that works the same in
// either form.
//
// Layout on disk:
//   {spill dir}                      "tovlex_spill_{pid}_{hex token}" under the temp base, made
//                                    private (0700) and exclusively, unless the user named one
//   {spill dir}/{store id}           one directory per spilled store (the store's decimal id)
//   {store dir}/{stem}.{ext}         one raw little-endian array per column part, no header;
//                                    stem "slot_{n}", "__id__" or "__title__"
// Extensions: i64, f64, u32, bool, i32 for the values of the fixed kinds, off and str for a
// string column's offsets and bytes, null for the null flags. The files are working storage of
// the live process; nothing reopens them later.
//
// Spill directories of processes that died are removed by a later process: before a process
// makes its first spill directory it sweeps the temp base once for directories named like ours
// whose owner no longer runs and that have not been touched for an hour.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/storage/column_store.h"
#include "engine/util/arc.h"
#include "engine/util/fork_safety.h"

namespace tovlex {

// The spill directories a graph has used, shared by the graph's copies. Each path is listed
// once; the graph object, which owns the list, removes the directories.
class SpillDirList {
 public:
  // Adds the path unless an equal one is listed; true when it was added.
  bool add(const std::string& path);
  std::vector<std::string> paths() const;

 private:
  mutable ForkSafeMutex<fork_safety::Rank::GraphCaches> mu_;
  std::vector<std::string> paths_;
};

// What a graph keeps for spilling: the cap, the directory it spills into (named by the user, or
// made on the first spill and reused), and the list of directories its copies have used.
// Copies of the state share the list.
struct ColumnSpillState {
  std::optional<std::uint64_t> memory_limit;
  std::optional<std::string> spill_dir;
  Arc<SpillDirList> spill_dirs = make_arc<SpillDirList>();
};

// One column store of a graph as the spill decision sees it.
struct SpillStoreSlot {
  // The node type's name. None when the graph's interner cannot resolve the type's key: such a
  // store counts toward the total but is never spilled.
  std::optional<std::string> type_name;
  // The backend's slot holding the type's store; written through copy on write, so snapshots
  // sharing the store keep their heap copy. Null when the type has no store.
  Arc<ColumnStore>* store = nullptr;
};

namespace column_spill {

// The memory-limit check of a graph. Nothing happens when no limit is set, when no store is
// dirty, or when the stores' spillable bytes do not exceed the limit. Otherwise the named
// stores are spilled whole, largest first (ties keep the given order), until the bytes counted
// before spilling, minus those of the stores spilled, fall to the limit. Spilling is best
// effort: a store that fails stays (partly) on the heap and the next one is tried; a spill
// directory that cannot be made ends the attempt. No I/O failure escapes.
void spill_columns(ColumnSpillState& state, std::span<const SpillStoreSlot> stores);

}  // namespace column_spill

namespace spill_dirs {

inline constexpr std::string_view kSpillPrefix = "tovlex_spill_";
inline constexpr std::string_view kPortablePrefix = "tovlex_portable_";
// The scratch directory of one N-Triples load.
inline constexpr std::string_view kBuildPrefix = "tovlex_build_";
// Directories of dead processes younger than this are left alone.
inline constexpr std::chrono::seconds kStaleAge{3600};

// The owner's process id encoded in a spill directory name: kSpillPrefix, kPortablePrefix or
// kBuildPrefix, decimal digits, one '_', one or more hexadecimal digits (either case). Nothing
// for any other name, and for an id that is 0, does not fit 32 bits or is 2^31 or more.
std::optional<std::uint32_t> owner_pid(std::string_view name) noexcept;

// Removes the spill directories left in the temp base by processes that no longer exist. Runs
// at most once per process; silent.
void sweep_stale() noexcept;

// One sweep of `base` as of wall-clock time `now`. An entry is removed only when its name
// carries an owner process id (owner_pid) other than ours; it is a directory itself (a link or
// plain file named like one is kept) that belongs to the current user; its modification time
// lies between kStaleAge and `now`; and no process with that id exists. The tree is walked
// through directory descriptors without following links. Every failure is skipped silently.
void sweep_stale_in(const std::string& base, std::chrono::system_clock::time_point now) noexcept;

}  // namespace spill_dirs
}  // namespace tovlex
