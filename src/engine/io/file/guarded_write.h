// The one way in for every write of a graph file, a disk graph's next generation or an export
// set: the guards of such a write live here, once, and every road that writes one is a caller.
//
// Before anything is written, GuardedWrite::begin refuses a write
//   - made through an ownership taken by another process (a child forked from the holder);
//   - whose path holds a NUL byte, is a symbolic link the caller does not follow (or one that
//     leads out of the folder it was given), or a lock file or write-ahead log of a graph;
//   - over something that is not of the kind written: a FIFO, socket or device, a folder where
//     a file goes (or the reverse), a file that is not a graph file, a folder that holds files
//     other than an export set;
//   - over a path another process holds for writing (the writer lease, taken by name and by
//     the file's identity, so a hard link is no second way in);
//   - over a file that changed since the writing graph last read or wrote it;
//   - in front of a write-ahead log that holds commits the destination lacks (a writer that
//     died before it folded its log in): a later durable open would replay them over what this
//     write put there.
// Refusals are EngineErrors of kind FileIo: a lease held elsewhere or a changed file of I/O
// kind WouldBlock, a path or destination that cannot be written of kind InvalidInput or
// InvalidData, a forked child of kind PermissionDenied.
//
// How each kind of write goes through it:
//
//   Graph file or disk generation from a graph in memory:
//     GuardedWrite w = GuardedWrite::begin(path, guards);
//     w.write_graph(slot, fsync);          // the log check, the save, the note of what it wrote
//
//   Disk generation a builder publishes itself (a loader that builds on disk):
//     GuardedWrite w = GuardedWrite::begin(dir, {.kind = WriteKind::DiskGeneration, ...});
//     ... build and publish into w.path() ...
//     w.finish();                          // notes what the directory holds now
//
//   Export set (a folder of files a load reads back as one):
//     GuardedWrite w = GuardedWrite::begin(dir, {.kind = WriteKind::ExportSet});
//     ... write the set into w.path() ...
//     w.finish();
//
//   One file an export writes (GraphML, GEXF, D3, SQL, CSV, an embeddings file, a catalogue):
//     write_export_file(path, bytes);      // or, written in pieces:
//     GuardedWrite w = GuardedWrite::begin(path, {.kind = WriteKind::ExportFile});
//     DurableFile f = w.open_file(options); ... f.append(...) ...; f.commit(); w.finish();
//
// Whatever writes a file at a path a caller gave it reaches the atomic writer (DurableFile,
// write_file_atomic) through here; only the writers of files whose paths nobody names (a graph
// directory's own files, a staging folder, a lock) call it directly.
//
// The write itself replaces its files atomically (DurableFile, or a generation's CURRENT
// pointer); scripts/check_file_writes lists the file-replacing calls outside this gateway and
// the writers beneath it, so a new road cannot bypass it unnoticed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/io/file/loaded_file_state.h"
#include "engine/io/file/writer_lease.h"
#include "engine/session/wal_log.h"
#include "engine/util/arc.h"
#include "engine/util/durable_file.h"
#include "engine/util/owner_process.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::graph_file {

// What the write puts at its path.
enum class WriteKind : std::uint8_t {
  // One graph file (a memory or mapped graph), or the next generation of a disk graph's
  // directory: whichever the graph is, as a save writes it.
  Graph,
  // The next generation of a disk graph's directory, published by its builder.
  DiskGeneration,
  // A folder of files written as one set (an export a load reads back).
  ExportSet,
  // One file an export writes at the path its caller named: an ordinary file there is
  // replaced, a graph file of either kind (a .tvx file, a disk graph's directory) never is.
  ExportFile,
};

// How a symbolic link at the path is met.
enum class LinkRule : std::uint8_t {
  // The write goes to the file the link names; the link stays.
  Follow,
  // Refused, naming the link: the caller confines where it writes.
  Refuse,
  // Followed only while what it names stays inside `WriteGuards::folder`.
  WithinFolder,
};

// Whose writer lease covers the write.
enum class LeaseRule : std::uint8_t {
  // A lease taken for this write alone, leaving no lock files behind: another such write is
  // waited for (up to `lease_wait`), a holder that keeps its lease is refused at once.
  ForThisWrite,
  // A lease taken for the caller to keep (take_lease()), refused at once when held elsewhere.
  ToKeep,
  // The caller holds the lease of this path already and passes it as `held`.
  Held,
  // The caller coordinates its writers itself (an open that declined the lease).
  Declined,
};

struct WriteGuards {
  WriteKind kind = WriteKind::Graph;
  LinkRule links = LinkRule::Follow;
  // The folder a link may not lead out of (LinkRule::WithinFolder).
  std::string folder;
  LeaseRule lease = LeaseRule::ForThisWrite;
  std::chrono::nanoseconds lease_wait = kSaveLeaseWait;
  WriterLease* held = nullptr;
  // The files the writing graph read or wrote: a write over one another writer changed since is
  // refused, and the write is noted there once done.
  KnownGraphFiles* known = nullptr;
  // The graph the write is from, when it is one: a directory still holding a generation that
  // graph published itself (a loader that built in place) is its own state, not a change.
  const DirGraph* source = nullptr;
  // What a front end that serves one path last read or wrote there: refused alike when the
  // path holds something else now, unless that is a checkpoint of a state `source` holds.
  std::optional<LoadedFileState> expected;
  // The process that took the ownership this write goes through (the handle's open): any other
  // process, a forked child, is refused.
  std::optional<OwnerProcess> owner;
  // The path is the writer's own file whatever it holds now (a cache in a folder of its own): a
  // damaged one there is replaced instead of refused as a file that is not a graph.
  bool replaces_damaged = false;
  // An export set that shares its folder with files it does not write and leaves them as they
  // are (export_csv): any folder is admitted, not only an empty one or an earlier export's.
  bool beside_other_files = false;
  // The write checkpoints the log at the destination itself (a durable handle saving its own
  // file): that log's commits are the graph's, and write_graph empties it only when the graph
  // contains them all.
  bool own_log = false;
};

class GuardedWrite {
 public:
  // Applies every guard (see the file comment) and takes the lease the guards ask for. Throws
  // the refusal; nothing has been written then.
  static GuardedWrite begin(const std::string& path, WriteGuards guards);

  GuardedWrite(GuardedWrite&&) noexcept;
  GuardedWrite& operator=(GuardedWrite&&) noexcept;
  ~GuardedWrite();

  // The path as given.
  const std::string& path() const noexcept { return path_; }

  // For a durable save-as: the log beside the destination, checked as begin() checked it,
  // emptied and opened for appending at `level` (1 'normal', 2 'full').
  std::unique_ptr<wal::FileWalAppender> continue_log(std::uint8_t level);

  // Writes the graph in `slot` (its file, or its next disk generation): the destination's log is
  // checked again and emptied when it holds nothing the graph lacks, then the graph is saved and
  // the write finished. Failures are EngineErrors; the destination is left as it was.
  void write_graph(Arc<DirGraph>& slot, bool fsync = true);

  // The write is in place: the graph's record of the path now holds what it wrote, and a kept
  // lease follows the file the path names now. Idempotent.
  void finish();

  // For WriteKind::ExportFile: the file, through the atomic writer (a link at the path is
  // written through). Commit it while this write lives, then finish().
  DurableFile open_file(DurableWriteOptions options = {});

  // The lease taken by LeaseRule::ToKeep (none for other rules).
  std::unique_ptr<WriterLease> take_lease() noexcept { return std::move(lease_); }

 private:
  GuardedWrite(std::string path, WriteGuards guards) noexcept;
  std::string path_;
  WriteGuards guards_;
  std::unique_ptr<WriterLease> lease_;
  bool finished_ = false;
  // The file at the path when every guard was met (nothing: no file there). The save replaces
  // that file and no other: one another program put in its place meanwhile is refused.
  struct Judged {
    bool there = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_seconds = 0, mtime_nanoseconds = 0;
  };
  Judged judged_;
};

// Writes `bytes` as the one file of an export at `path` (WriteKind::ExportFile, a lease for
// this write alone): whole or not at all, through the gateway's guards.
void write_export_file(const std::string& path, std::string_view bytes,
                       DurableWriteOptions options = {});

// The refusal of a path inside a disk graph's folder (see disk_lease.h). begin() applies it to
// every write (the folder itself to an export set); a caller that makes folders before its
// writes asks first.
using ::tovlex::refuse_inside_disk_graph;

// A path a graph is never written to: a lease's lock file or owner record, or a write-ahead log
// beside a graph. The reason, or none.
std::optional<std::string> reserved_file_name(const std::string& path);

}  // namespace tovlex::graph_file
