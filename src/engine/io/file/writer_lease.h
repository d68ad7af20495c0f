// The writer lease of a graph path, shared by every front end that writes a graph: an exclusive
// advisory lock (flock) on "<path>.lock", plus an owner record "<path>.lock-owner" naming the
// holder ("pid=", "since=" and an optional "label=" line; "released=" appended on release).
// A refused process learns from the record who holds the lease and since when. After taking
// the lease, the temporary files that crashed saves left beside the graph are removed.
//
// Both files are opened without following links, and the owner record is written only when it
// is a regular file of this user: a link planted beside a graph in a shared directory cannot
// make the lease truncate some other file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/datatypes/format.h"
#include "engine/util/error.h"
#include "engine/util/owner_process.h"

namespace tovlex {

// The names the lease gives its two files: "<path>.lock" and "<path>.lock-owner". Whatever must
// tell them apart from other files (the vault fingerprint leaves them out) reads these.
inline constexpr std::string_view kLeaseLockSuffix = ".lock";
inline constexpr std::string_view kLeaseOwnerSuffix = ".lock-owner";

// Who holds a lease, as far as its owner record tells.
struct WriterLeaseHolder {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> since;
  std::optional<std::string> label;
  bool operator==(const WriterLeaseHolder&) const = default;
};

// Whether taking a lease asks if its path lies inside a disk graph's folder (where a new graph's
// lock files would be new names among that graph's own, and which every lease refuses). Only the
// file-write gateway, which refuses every such path itself just before it takes its lease,
// skips the walk of the path's folders a second time.
enum class FolderCheck : std::uint8_t { Ask, DoneByGateway };

// The lease is taken by name (the lock file) and, when the graph file exists, on the file itself
// by its identity (an exclusive flock of the file): another name of the same file, a hard link,
// is refused alike, naming the process that holds it.
//
// A held lease. Destroying it releases it (release_writer_lease) and closes the lock file; when
// nothing exists at the graph path (the lease guarded a write that never happened), the lock
// file and the owner record are removed instead. So are they after leave_no_trace(), when this
// lease created the lock file. In a child forked from the process that took the lease, the
// destructor only closes the child's copy of the descriptor: the lock (which the two share) and
// both files stay the parent's.
class WriterLease {
 public:
  // Takes the lease without waiting. A lease held by another owner is refused with an I/O error
  // of kind would-block naming the holder; any other failure keeps its I/O kind.
  static std::unique_ptr<WriterLease> acquire(const std::string& path,
                                              FolderCheck check = FolderCheck::Ask);
  ~WriterLease();
  WriterLease(const WriterLease&) = delete;
  WriterLease& operator=(const WriterLease&) = delete;

  const std::string& lock_path() const noexcept { return lock_path_; }
  // Whether taking this lease created the lock file (no earlier holder left one behind).
  bool created_lock_file() const noexcept { return created_; }
  // The open or save this lease guarded failed, or the lease was only taken for one save that
  // leaves no holder behind: its release removes the two files when this lease created them,
  // so the folder is left as it was found.
  void leave_no_trace() noexcept { leave_no_trace_ = true; }
  const std::string& owner_path() const noexcept { return owner_path_; }
  // A write replaced the graph file the lease guards: the lock on the file's identity moves to
  // the file now at the path (see acquire()).
  void follow_replaced_file() noexcept;

 private:
  friend struct WriterLeaseMaker;
  WriterLease(std::string lock_path, std::string owner_path, int fd, bool created)
      : lock_path_(std::move(lock_path)), owner_path_(std::move(owner_path)), fd_(fd),
        created_(created) {}
  std::string lock_path_;
  std::string owner_path_;
  int fd_ = -1;
  // The lock on the graph file itself (-1 when there was none to lock): a hard link to it has a
  // lock file of its own, so the lock by name alone would let two writers in.
  int identity_fd_ = -1;
  bool created_ = false;
  bool leave_no_trace_ = false;
  OwnerProcess owner_;
};

// The lease was held elsewhere for the whole wait: the holder and the would-block refusal.
struct LeaseBusy {
  WriterLeaseHolder holder;
  EngineError error;
  // Held under another name of the file (a hard link), by a live process.
  bool under_another_name = false;
  // Held under another name by a process whose record beside that name was not found: one that
  // has just taken the file writes its record right after, so what it is is not known yet.
  bool holder_unrecorded = false;
};

// The lock file could not be opened or locked.
struct LeaseFailed {
  EngineError error;
};

using LeaseAttempt = std::variant<std::unique_ptr<WriterLease>, LeaseBusy, LeaseFailed>;

// How long a busy lease is waited for between two tries.
inline constexpr std::chrono::milliseconds kLeaseRetryStep{50};

// Takes the lease of `path`, retrying every kLeaseRetryStep while another holder has it until
// `timeout` has passed (zero: one try). `label` names this holder to refused processes.
LeaseAttempt acquire_writer_lease(const std::string& path, std::chrono::nanoseconds timeout,
                                  std::optional<std::string_view> label = std::nullopt);

// The lease a save takes for itself alone, by a handle that holds none: it leaves no lock files
// behind (leave_no_trace). Another such save holding the lease is waited for (up to
// `timeout`), since it ends by itself; a holder that keeps the lease (an open graph, a writing
// server) is refused at once, with the same would-block error as acquire().
std::unique_ptr<WriterLease> acquire_save_lease(const std::string& path,
                                                std::chrono::nanoseconds timeout,
                                                FolderCheck check = FolderCheck::Ask);

// How long a save waits for another process's save of the same path to end.
inline constexpr std::chrono::seconds kSaveLeaseWait{30};

// The label of the leases acquire_save_lease takes.
inline constexpr std::string_view kSaveLeaseLabel = "a save in progress";

// Appends "released=<now>" to the owner record (never creating it) and unlocks the lock file;
// every failure is ignored. The caller closes the file.
void release_writer_lease(const std::string& owner_path, int fd) noexcept;

// The holder an owner record names: later lines override earlier ones, unknown keys and lines
// without "=" are ignored.
WriterLeaseHolder parse_lease_owner_record(std::string_view text);

// The holder of the live lease of `path` as its owner record tells, without taking the lease or
// creating anything: a record that names a running process and no release. None when the
// record is missing, released, or names a process that is gone.
std::optional<WriterLeaseHolder> live_lease_holder(const std::string& path);
// The holder the owner record of `path` names when that holder ended without releasing the lease
// (a durable writer that never closed the graph); none otherwise. Read before taking the lease,
// which writes a record of its own.
std::optional<WriterLeaseHolder> ended_lease_holder(const std::string& path);

// The holder as a refused process names it ("pid 12 (since ...)", "another process", ...).
std::string describe_lease_holder(const WriterLeaseHolder& holder);

// A label as the owner record keeps it: control characters become spaces, the ends are trimmed.
std::string sanitize_lease_label(std::string_view label);

// "<last component of path>.tmp.", or "graph.tvx.tmp." when the path ends in no plain name:
// the prefix of the temporary files a save of the graph writes beside it.
std::string save_temp_file_prefix(const std::string& path);

// Removes the save temporary files beside `path` whose writing process is gone (or, when that
// cannot be told, that are older than a day). Files of this process, of pid 0 and names that
// do not parse are kept. Errors end the sweep quietly.
void remove_stale_save_temps(const std::string& path) noexcept;

}  // namespace tovlex
