/*
 * Guards a save or an open against a write-ahead log that does not fit the graph file beside it.
 * The file's checkpoint mark is read first and compared with the base and frames of the log. A log
 * begun over another checkpoint is renamed away, one with frames past the stamp makes the save
 * throw, and one already contained may be emptied. check_wal_before_save leads into
 * check_destination_wal, which calls refuse_log_ahead_of, which first tries set_aside_foreign_log;
 * the order matters because emptying a log discards its frames for good.
 */
#include "engine/io/file/wal_sidecar_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/io/file/writer_lease.h"
#include "engine/io/file/portable/portable_format.h"
#include "engine/io/file/fd_read.h"
#include "engine/util/deferred_warnings.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"

namespace tovlex::graph_file {

namespace {

// Ends the message of both refusals, the one in dead_writer_log_refusal and the one in
// check_wal_before_save.
constexpr const char* kDiscardClause =
    "or move the sidecar aside first to deliberately discard those commits.";
// Upper bound on the length a header may claim, so that a damaged length field cannot cause a
// buffer of up to 4 GiB to be allocated.
constexpr std::uint64_t kMetadataHeadLimit = 67108864;

// Tells whether two path spellings lead to the same log. The defaulted comparison covers size and
// modification time as well as device and inode, so a log written to between the two stat calls
// compares as different.
struct SidecarFileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t seconds;
  long nanos;
  bool operator==(const SidecarFileIdentity&) const = default;
};

// Only a missing file gives none; other stat failures throw, so an unreadable log is not mistaken
// for an absent one.
std::optional<SidecarFileIdentity> sidecar_file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw EngineError::io("reading the metadata of", path, errno);
  }
  return SidecarFileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                             st.st_mtim.tv_nsec};
}


// The metadata head of the graph file at `path`, as read_metadata_head reads it.
FileMetadata read_file_metadata(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileMetadata{};
    throw EngineError::io("opening", path, errno);
  }
  // Closes the descriptor on the exceptions thrown further down too, not just on the normal
  // return.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<std::uint8_t> bytes(kHeaderBytes);
  const std::size_t got = read_up_to(fd, bytes.data(), bytes.size(), path, "reading the header of");
  if (got == kHeaderBytes) {
    // The length is stored little-endian in header bytes 9 to 12: 0x10 0x27 0x00 0x00 gives 10000.
    // Each byte is widened before its shift to keep the arithmetic unsigned.
    const std::uint32_t length = std::uint32_t{bytes[9]} | std::uint32_t{bytes[10]} << 8 |
                                 std::uint32_t{bytes[11]} << 16 | std::uint32_t{bytes[12]} << 24;
    if (length >= 1 && length <= kMetadataHeadLimit) {
      bytes.resize(kHeaderBytes + length);
      const std::size_t more = read_up_to(fd, bytes.data() + kHeaderBytes, length, path,
                                          "reading the metadata of");
      // Cut down to what was really read, so a truncated file reaches the parser as short input
      // and not padded with zero bytes.
      bytes.resize(kHeaderBytes + more);
    }
  } else {
    bytes.resize(got);
  }
  return read_metadata_head(bytes, fmt::format("'{}'", path));
}

// The first try has no number and the second ends in "-2", since the suffix is attempt + 1.
std::string set_aside_name(const std::string& log, const StateId& base, int attempt) {
  std::string name = fmt::format("{}.foreign-{}", log, base.hex().substr(0, 16));
  if (attempt > 0) name += fmt::format("-{}", attempt + 1);
  return name;
}

}  // namespace

CheckpointMark checkpoint_mark_at(const std::string& path) noexcept {
  CheckpointMark mark;
  try {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Only ENOENT proves that nothing is there. After another error the identity stays empty,
      // which must not be confused with no_file().
      if (errno == ENOENT) mark.id = StateId::no_file();
      return mark;
    }
    FileMetadata metadata;
    // A disk graph keeps its metadata in the data folder of its current generation, so that
    // generation is resolved first.
    if (S_ISDIR(st.st_mode)) {
      const ResolvedGraphDir resolved = resolve_current_generation(path);
      metadata = FileMetadata::read_from_json(
          read_file((std::filesystem::path(resolved.data_dir) / kDiskMetadataFile).string()));
    } else if (S_ISREG(st.st_mode)) {
      metadata = read_file_metadata(path);
    } else {
      return mark;
    }
    if (metadata.checkpoint_id) mark.id = StateId::parse(*metadata.checkpoint_id);
    if (metadata.checkpoint_parent) mark.parent = StateId::parse(*metadata.checkpoint_parent);
    mark.lsn = metadata.checkpoint_lsn;
  } catch (...) {
    // A fresh mark is returned because the local one may be half filled, for instance with an
    // identity whose parent failed to parse.
    return CheckpointMark{};
  }
  return mark;
}

bool log_extends(const std::optional<StateId>& base, const std::vector<wal::WalFrame>& frames,
                 const CheckpointMark& mark) {
  if (frames.empty()) return true;
  // With a stamp of 7, a first frame of 8 or lower continues the checkpoint, while 9 would leave a
  // gap at 8.
  if (!base) return frames.front().lsn <= mark.lsn + 1;
  if (mark.id == base) return true;
  // The first checkpoint of a line names no parent: over no file is where it was written.
  const bool written_on_base = mark.parent ? *mark.parent == *base : *base == StateId::no_file();
  if (!written_on_base) return false;
  // The checkpoint was saved on top of this base, so it must cover the whole log: with a stamp of
  // 10, frames 8 to 10 pass and a frame 11 makes the log foreign.
  for (const wal::WalFrame& frame : frames)
    if (frame.lsn > mark.lsn) return false;
  return true;
}

std::optional<std::string> set_aside_foreign_log(const std::string& graph_path,
                                                 const CheckpointMark& mark) {
  const std::string log = wal::sidecar_path(graph_path);
  std::optional<wal::WalHeader> header;
  std::size_t frames = 0;
  try {
    header = wal::read_wal_header(log);
    // The base is tested for presence first, as two empty optionals would compare equal and pass a
    // log without a base off as a match.
    if (!header || (header->base && header->base == mark.id)) return std::nullopt;
    const std::vector<wal::WalFrame> held = wal::open_and_validate(log);
    // Without frames it holds nothing: a durable open begins it again over its own checkpoint.
    if (log_extends(header->base, held, mark)) return std::nullopt;
    frames = held.size();
  } catch (const EngineError&) {
    return std::nullopt;
  }
  // A live writer's log in another process stays its writer's; the commits it holds are not this
  // file's either. (The lease of this process is the open's own, taken before it reads.)
  try {
    const std::optional<WriterLeaseHolder> holder = live_lease_holder(graph_path);
    if (holder && !(holder->pid && static_cast<pid_t>(*holder->pid) == ::getpid()))
      return std::nullopt;
  } catch (const EngineError&) {
    return std::nullopt;
  }
  std::string aside;
  for (int attempt = 0;; ++attempt) {
    aside = set_aside_name(log, header->base.value_or(StateId{}), attempt);
    // RENAME_NOREPLACE makes the check for a free name and the move one atomic step, so a log set
    // aside earlier is not overwritten. EEXIST moves on to the next number, up to a limit.
    if (::renameat2(AT_FDCWD, log.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno == EEXIST && attempt < 100) continue;
    // Left where it is, the log is still never replayed over this file: every reader checks it.
    return std::nullopt;
  }
  std::string text =
      mark.id == StateId::no_file()
          ? fmt::format(
                "the write-ahead log at '{}' was begun over a graph file that is no longer at "
                "'{}' (it was moved or removed since), so its {} commit(s) belong to no graph "
                "there and were not replayed. The log was set aside as '{}'; delete it once you "
                "know nothing in it is needed.",
                log, graph_path, frames, aside)
          : fmt::format(
                "the write-ahead log at '{}' was begun over another checkpoint than the one '{}' "
                "holds now (the file was replaced since, by a copy or a move), so its {} "
                "commit(s) belong to no state of this file and were not replayed: the graph is "
                "the file as it is. The log was set aside as '{}'; delete it once you know "
                "nothing in it is needed.",
                log, graph_path, frames, aside);
  defer_warning(text);
  return text;
}

std::optional<std::string> set_aside_foreign_log(const std::string& graph_path) {
  return set_aside_foreign_log(graph_path, checkpoint_mark_at(graph_path));
}

// Unlike checkpoint_mark_at, this lets read failures through, so a refusal check cannot go on with
// a stamp of 0 for a file it failed to read.
std::uint64_t destination_checkpoint_lsn(const std::string& path) {
  return read_file_metadata(path).checkpoint_lsn;
}

EngineError dead_writer_log_refusal(const std::string& log) {
  return EngineError::file_io(
      fmt::format("the write-ahead log at '{}' holds commits its destination checkpoint does "
                  "not contain; open that destination at level 'full' or 'normal' to recover "
                  "them before save-as, {}",
                  log, kDiscardClause),
      IoKind::InvalidData);
}

std::vector<wal::WalFrame> refuse_log_ahead_of(const std::string& destination) {
  const std::string log = wal::sidecar_path(destination);
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0 || st.st_size == 0) return {};
  // A log of another checkpoint than the destination's holds nothing the destination lacks.
  if (set_aside_foreign_log(destination)) return {};
  std::vector<wal::WalFrame> frames = wal::open_validated_at(log);
  if (frames.empty()) return frames;
  const std::uint64_t stamp = destination_checkpoint_lsn(destination);
  // With a stamp of 12, frames 10 to 12 are already in the file, and a frame 13 throws.
  for (const wal::WalFrame& frame : frames) {
    if (frame.lsn > stamp) throw dead_writer_log_refusal(log);
  }
  return frames;
}

std::unique_ptr<wal::FileWalAppender> check_destination_wal(const std::string& destination,
                                                            std::optional<std::uint8_t> level) {
  const std::string log = wal::sidecar_path(destination);
  // Must come before the log is opened and reset below, because it throws while the frames are
  // still intact.
  const std::vector<wal::WalFrame> frames = refuse_log_ahead_of(destination);
  // Nothing to empty and no log wanted: returning here avoids creating a log beside a plain save.
  if (frames.empty() && !level) return nullptr;
  // The low bit maps level 1 to 1 and level 2 to 0; without a level it is 1.
  const std::uint8_t sync_mode = level ? static_cast<std::uint8_t>(*level & 1) : 1;
  // Emptied for the write that follows, it names the checkpoint there now until that write (a
  // durable save-as) names its own.
  const std::optional<StateId> base = checkpoint_mark_at(destination).id;
  std::unique_ptr<wal::FileWalAppender> appender =
      wal::FileWalAppender::open_for_append(log, sync_mode, wal::RecoveryIdentity{}, base);
  appender->reset_file(base);
  if (!level) return nullptr;
  return appender;
}

void check_wal_before_save(Arc<DirGraph>& slot, const std::string& destination) {
  const std::optional<std::string> note = slot->synced_wal_path;
  // Cleared before the checks, so the note is used up even when one of them throws. The copy above
  // keeps its path for the comparison.
  if (note) DirGraph::make_writable(slot).synced_wal_path.reset();
  const std::string log = wal::sidecar_path(destination);
  if (note) {
    std::optional<SidecarFileIdentity> noted = sidecar_file_identity(*note);
    std::optional<SidecarFileIdentity> target = sidecar_file_identity(log);
    if (noted && target && *noted == *target) {
      for (const wal::WalFrame& frame : wal::open_validated_at(log)) {
        // Measured against the stamp of the graph in memory, not that of the file. With the graph
        // at 20 and the file at 15, frames 16 to 20 pass here, though refuse_log_ahead_of would
        // refuse them.
        if (frame.lsn <= slot->checkpoint_lsn) continue;
        throw EngineError::file_io(
            fmt::format("the write-ahead log at '{}' holds commits the graph being saved does "
                        "not contain, and saving here would strand them: they sit past this "
                        "checkpoint's log-sequence stamp, so a later durable open would replay "
                        "them back over the state this save is about to write. Open the graph "
                        "through a durable entry point (a durable graph handle, or a Session, at "
                        "level 'full' or 'normal') to replay them first, {}",
                        log, kDiscardClause),
            IoKind::InvalidData);
      }
      // The graph contains every frame of its own log, so the log is left as it is and not emptied
      // before the save.
      return;
    }
  }
  // Reached without a note, when either log is missing, or when the note names a different file;
  // the frames are then judged by the destination's own stamp.
  check_destination_wal(destination, std::nullopt);
}

}  // namespace tovlex::graph_file
