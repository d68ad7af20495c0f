#include "engine/io/file/wal_sidecar_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/portable/portable_format.h"
#include "engine/io/file/fd_read.h"
#include "engine/util/error.h"

namespace tovlex::graph_file {

namespace {

constexpr const char* kDiscardClause =
    "or move the sidecar aside first to deliberately discard those commits.";
constexpr std::uint64_t kMetadataHeadLimit = 67108864;

struct SidecarFileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  std::int64_t seconds;
  long nanos;
  bool operator==(const SidecarFileIdentity&) const = default;
};

std::optional<SidecarFileIdentity> sidecar_file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw EngineError::io("reading the metadata of", path, errno);
  }
  return SidecarFileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                             st.st_mtim.tv_nsec};
}


}  // namespace

std::uint64_t destination_checkpoint_lsn(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    throw EngineError::io("opening", path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<std::uint8_t> bytes(kHeaderBytes);
  const std::size_t got = read_up_to(fd, bytes.data(), bytes.size(), path, "reading the header of");
  if (got == kHeaderBytes) {
    const std::uint32_t length = std::uint32_t{bytes[9]} | std::uint32_t{bytes[10]} << 8 |
                                 std::uint32_t{bytes[11]} << 16 | std::uint32_t{bytes[12]} << 24;
    if (length >= 1 && length <= kMetadataHeadLimit) {
      bytes.resize(kHeaderBytes + length);
      const std::size_t more = read_up_to(fd, bytes.data() + kHeaderBytes, length, path,
                                          "reading the metadata of");
      bytes.resize(kHeaderBytes + more);
    }
  } else {
    bytes.resize(got);
  }
  return read_metadata_head(bytes, fmt::format("'{}'", path)).checkpoint_lsn;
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
  std::vector<wal::WalFrame> frames = wal::open_validated_at(log);
  if (frames.empty()) return frames;
  const std::uint64_t stamp = destination_checkpoint_lsn(destination);
  for (const wal::WalFrame& frame : frames) {
    if (frame.lsn > stamp) throw dead_writer_log_refusal(log);
  }
  return frames;
}

std::unique_ptr<wal::FileWalAppender> check_destination_wal(const std::string& destination,
                                                            std::optional<std::uint8_t> level) {
  const std::string log = wal::sidecar_path(destination);
  const std::vector<wal::WalFrame> frames = refuse_log_ahead_of(destination);
  if (frames.empty() && !level) return nullptr;
  const std::uint8_t sync_mode = level ? static_cast<std::uint8_t>(*level & 1) : 1;
  std::unique_ptr<wal::FileWalAppender> appender =
      wal::FileWalAppender::open_for_append(log, sync_mode, wal::RecoveryIdentity{});
  appender->reset_file();
  if (!level) return nullptr;
  return appender;
}

void check_wal_before_save(Arc<DirGraph>& slot, const std::string& destination) {
  const std::optional<std::string> note = slot->synced_wal_path;
  if (note) DirGraph::make_writable(slot).synced_wal_path.reset();
  const std::string log = wal::sidecar_path(destination);
  if (note) {
    std::optional<SidecarFileIdentity> noted = sidecar_file_identity(*note);
    std::optional<SidecarFileIdentity> target = sidecar_file_identity(log);
    if (noted && target && *noted == *target) {
      for (const wal::WalFrame& frame : wal::open_validated_at(log)) {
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
      return;
    }
  }
  check_destination_wal(destination, std::nullopt);
}

}  // namespace tovlex::graph_file
