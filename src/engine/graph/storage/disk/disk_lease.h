// Who may write a disk graph directory, and where a writer keeps its scratch files.
//
// A writer holds an exclusive, non-blocking flock on ".tovlex.lock" in the graph directory for
// as long as any copy of the graph in this process may write (DiskWriterLease, shared by the
// copies through their DiskWriterRegistry). Before its first change a disk graph also creates
// its private working directory ".working-<pid>-<n>/seg_000" inside the graph directory.
// An independent copy writes into a private copy directory under the temporary directory
// instead (DiskCopyDir), never into its source's directory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/util/owner_process.h"
#include "engine/util/fork_safety.h"

namespace tovlex {

// The lock file a disk graph's writer holds in its directory.
inline constexpr std::string_view kDiskLeaseLockName = ".tovlex.lock";

// Each of the holders below notes the process that made it: in a child forked from that process
// the child's copy releases, unlocks and removes nothing (the lock, the lock file's record and
// the directories stay the parent's); a lease only closes the child's copy of its descriptor.

struct DiskWriterLease {
  std::string path;
  ForkSafeMutex<fork_safety::Rank::WriterLease> mu;
  int fd = -1;  // the open lock file; -1 once ownership has ended
  bool active = true;
  OwnerProcess owner;
  DiskWriterLease() = default;
  DiskWriterLease(const DiskWriterLease&) = delete;
  DiskWriterLease& operator=(const DiskWriterLease&) = delete;
  ~DiskWriterLease();
};

struct DiskWriterRegistry {
  ForkSafeMutex<fork_safety::Rank::WriterRegistry> mu;
  std::weak_ptr<DiskWriterLease> live;
  bool ended = false;
  // The calls working on the graph right now, each under the number it drew when it started.
  std::uint64_t next_operation = 0;
  std::set<std::uint64_t> active_operations;

  // The registry's active lease on `dir`, else a new one: the directory is created when
  // missing and ".tovlex.lock" is opened (never through a symbolic link), flocked and stamped
  // with this process's id. Errors: "disk writer ownership has ended", "disk graph {} already
  // has an active writer: {}", or the file system's error naming the path.
  static std::shared_ptr<DiskWriterLease> acquire(const std::shared_ptr<DiskWriterRegistry>& r,
                                                  const std::string& dir);
  // No lease can be taken through this registry any more; the live one is released.
  void end_ownership();
  // Makes `lease` (taken through another registry, for a graph that takes it over) the live
  // lease of this one, so that end_ownership releases it too.
  void adopt(const std::shared_ptr<DiskWriterLease>& lease);
};

// A working directory; removed with its tree when the last holder lets go.
struct DiskWorkingDir {
  std::string root;
  std::string seg;
  OwnerProcess owner;
  ~DiskWorkingDir();
};

// A private copy directory (mkdtemp, mode 0700) under the temporary directory; removed with its
// tree when the last holder lets go, before the directories it keeps alive.
struct DiskCopyDir {
  std::string path;
  std::vector<std::shared_ptr<DiskCopyDir>> kept;
  OwnerProcess owner;
  explicit DiskCopyDir(std::shared_ptr<DiskCopyDir> keep);
  ~DiskCopyDir();
};

// `dir` as a lease records it: absolute, the part of it that exists resolved through the file
// system (links followed, "." and ".." taken), with no trailing separator. A path that cannot be
// made absolute stays as it is.
std::string disk_resolved_dir(const std::string& dir);

// Whether two spellings name one graph directory: the same directory on the file system when
// both exist, else the same resolved path.
bool same_disk_dir(const std::string& a, const std::string& b);

// Whether `dir` is the folder of a disk graph: one published there (holds_disk_graph), or one a
// writer of a process that runs is building there before its first publication (the lease's
// lock file beside that writer's new-graph or working folder).
bool is_disk_graph_folder(const std::string& dir);

// The folder of the disk graph that `path` lies inside, or that `path` is when `itself` is set:
// the path is made absolute and the part of it that exists resolved (links followed), then each
// folder above it is asked, nearest first. None when no disk graph holds it.
std::optional<std::string> disk_graph_folder_holding(const std::string& path, bool itself);

// Refuses a path that lies inside the folder of a disk graph (a link followed), naming the
// graph, or, with `itself`, one that is that folder: every name there is the graph's own, and a
// graph a writer is still building there before its first save counts as well. An InvalidData
// FileIo error; nothing otherwise. Whatever makes a new graph, a lock file, a log or a spill
// folder at a path a caller named asks here first: the file-write gateway, the writer lease, the
// creation of a disk graph's folder, of a write-ahead log and of a spill folder.
void refuse_inside_disk_graph(const std::string& path, bool itself = false);

// The next value of the counter that numbers working directories.
std::uint64_t disk_next_working_number();

// Whether `name` is an entry a disk graph's writers keep in its directory besides the graph
// itself: the lease's lock file, or a working, new-graph or conversion scratch directory.
bool is_disk_writer_entry(std::string_view name);

// Whether the entry `name` of the directory `parent` is a folder a disk graph's writer keeps
// for its own files, whichever process made it (this one, another that runs, or one that no
// longer does): a directory itself (not a link) named as the writers name theirs (a working,
// new-graph or conversion scratch directory, see is_disk_writer_entry), lying in a disk graph's
// directory (its lease's lock file, CURRENT pointer or meta file there; a writer takes the lease
// before it makes a folder) or holding the segment folder "seg_000" a writer's folder starts
// with (a conversion builds in the folder of a graph not yet written). A folder merely named
// alike elsewhere is none.
bool is_disk_writer_folder(const std::string& parent, std::string_view name);

// Removes the working directories ".working-<pid>-<n>", ".new-<pid>-<n>" and
// ".converting-<pid>_<time>_<n>" that processes which no longer run left in the disk graph
// directory `dir`: never one of this process or of a process that is alive
// (or cannot be asked about), never an entry that is not a directory itself (a symbolic link
// is left, and its target untouched), and nothing at all while a writer other than this
// process holds the directory's lock (its process id may mean nothing here). The ownerless
// ".new-XXXXXX" scratch directories of older versions go under the same lock rule. Every failure
// is ignored.
void remove_stale_working_dirs(const std::string& dir) noexcept;

}  // namespace tovlex
