#include "engine/session/wal_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <zlib.h>

#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/legacy_refusal.h"

namespace tovlex::wal {

namespace {

constexpr std::uint8_t kWalMagic[4] = {'T', 'W', 'A', 'L'};

[[noreturn]] void throw_errno(int err) {
  throw EngineError::file_io(std::strerror(err), io_kind_from_errno(err));
}

[[noreturn]] void throw_invalid_data(std::string message) {
  throw EngineError::file_io(std::move(message), IoKind::InvalidData);
}

[[noreturn]] void throw_short_read() {
  throw EngineError::file_io("failed to fill whole buffer", IoKind::UnexpectedEof);
}

std::uint32_t wal_crc32(const std::uint8_t* data, std::size_t n) {
  return static_cast<std::uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(data), n));
}

std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct stat fstat_or_throw(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno);
  return st;
}

// Writes all of `n` bytes at the descriptor's position, retrying interruptions and partial
// writes; a write that takes nothing fails with "failed to write whole buffer".
void write_all_fd(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    if (int err = io_fault_injected(IoOp::Write)) throw_errno(err);
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (w == 0) throw EngineError::file_io("failed to write whole buffer", IoKind::Other);
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void fdatasync_retrying(int fd) {
  if (int err = io_fault_injected(IoOp::Fsync)) throw_errno(err);
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) throw_errno(errno);
  }
}

void fsync_retrying(int fd) {
  if (int err = io_fault_injected(IoOp::Fsync)) throw_errno(err);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_errno(errno);
  }
}

// Cuts the file to `target` when it is longer, then makes that durable.
void truncate_file(int fd, std::uint64_t current, std::uint64_t target) {
  if (target >= current) return;
  while (::ftruncate(fd, static_cast<off_t>(target)) != 0) {
    if (errno != EINTR) throw_errno(errno);
  }
  fsync_retrying(fd);
}

void seek_to(int fd, std::uint64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) throw_errno(errno);
}

void store_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t load_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | in[i];
  return v;
}

// The header of the current version; an all-zero base names no checkpoint.
void write_fresh_header(int fd, const std::optional<StateId>& base) {
  std::uint8_t header[kWalBasedHeaderBytes] = {'T', 'W', 'A', 'L', kWalVersion};
  if (base) {
    store_u64(header + 5, base->hi);
    store_u64(header + 13, base->lo);
  }
  write_all_fd(fd, header, sizeof header);
}

std::optional<StateId> base_from_bytes(const std::uint8_t* bytes) {
  const StateId id{load_u64(bytes), load_u64(bytes + 8)};
  if (id == StateId{}) return std::nullopt;
  return id;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Header check: magic, then the version byte, then (from version 10) the checkpoint the log
// extends.
WalHeader read_header(BufferedFdReader& reader, std::uint64_t file_length, bool& cut_short) {
  cut_short = false;
  WalHeader header;
  if (file_length < kWalHeaderBytes) {
    // Shorter than any header: a log whose creation stopped before its header was whole (a full
    // disk, a kill) holds no frames. Whatever bytes it has must still begin a log's header.
    std::uint8_t start[kWalHeaderBytes] = {};
    const std::size_t have = static_cast<std::size_t>(file_length);
    if (!reader.read_exact(start, have)) throw_short_read();
    if (std::memcmp(start, kWalMagic, std::min<std::size_t>(have, 4)) != 0)
      throw_invalid_data("not a tovlex WAL file (bad magic)");
    cut_short = true;
    return header;
  }
  std::uint8_t magic[4];
  if (!reader.read_exact(magic, 4)) throw_short_read();
  if (std::memcmp(magic, kWalMagic, 4) != 0) throw_invalid_data("not a tovlex WAL file (bad magic)");
  if (!reader.read_exact(&header.version, 1)) throw_short_read();
  check_format_version(header.version);
  if (header.version >= kWalFirstBasedVersion) {
    if (file_length < kWalBasedHeaderBytes) {
      // A checkpoint's reset cut the log to its first bytes and stopped before the header was
      // whole: no frames, no base.
      cut_short = true;
      return header;
    }
    std::uint8_t base[16];
    if (!reader.read_exact(base, sizeof base)) throw_short_read();
    header.base = base_from_bytes(base);
  }
  return header;
}

std::string torn_tail_warning(std::uint64_t stop, std::uint64_t length, std::uint64_t kept) {
  return fmt::format(
      "[tovlex] WAL recovery stopped at a torn/corrupt frame at byte offset {} (of {}); "
      "recovered {} intact frame(s) before it. This is expected after a crash mid-commit; the "
      "torn tail is discarded from recovered state. A writer repairs only a trailing frame "
      "before appending; it refuses damage with a known following frame boundary.",
      stop, length, kept);
}

std::string mid_file_warning(std::uint64_t stop, std::uint64_t length, std::uint64_t kept,
                             std::uint64_t later) {
  return fmt::format(
      "[tovlex] WAL recovery stopped at a corrupt frame at byte offset {} (of {}); recovered {} "
      "intact frame(s) before it. At least {} later frame(s) still decode cleanly, and all {} "
      "byte(s) from the stop point to the end of the file are discarded: a frame's effect "
      "depends on every frame before it, so the log cannot be trusted past the corruption. This "
      "looks like mid-file damage rather than a crash tail — committed work is being dropped. "
      "Check the storage this log lives on, and treat the last checkpoint plus the {} recovered "
      "frame(s) as the surviving state.",
      stop, length, kept, later, length > stop ? length - stop : 0, kept);
}

// The frame scan from the end of the header, after the header check.
void scan_frames(BufferedFdReader& reader, WalScan& scan) {
  std::uint64_t offset = wal_header_bytes(scan.version);
  for (;;) {
    FrameReadOutcome outcome = read_frame(reader, scan.file_length, offset);
    switch (outcome.kind) {
      case FrameReadOutcome::Kind::Frame:
        scan.frames.push_back(std::move(outcome.frame));
        offset += outcome.size;
        continue;
      case FrameReadOutcome::Kind::CleanEnd:
        scan.stop_offset = offset;
        return;
      case FrameReadOutcome::Kind::Torn:
        scan.stop_offset = offset;
        scan.warning = torn_tail_warning(offset, scan.file_length, scan.frames.size());
        return;
      case FrameReadOutcome::Kind::Corrupt: {
        scan.stop_offset = offset;
        std::uint64_t next = offset + outcome.size;
        scan.damage_before_eof = next < scan.file_length;
        std::uint64_t later = 0;
        try {
          for (;;) {
            FrameReadOutcome more = read_frame(reader, scan.file_length, next);
            if (more.kind != FrameReadOutcome::Kind::Frame) break;
            ++later;
            next += more.size;
          }
        } catch (const EngineError&) {
          // Counting the later frames is advice only; a read failure there ends the count.
        }
        scan.warning = later == 0
                           ? torn_tail_warning(offset, scan.file_length, scan.frames.size())
                           : mid_file_warning(offset, scan.file_length, scan.frames.size(), later);
        return;
      }
    }
  }
}

void write_warning_line(const std::optional<std::string>& warning) {
  if (!warning) return;
  std::fprintf(stderr, "%s\n", warning->c_str());
  std::fflush(stderr);
}

}  // namespace

std::string sidecar_path(std::string_view graph_path) {
  std::string out(graph_path);
  try {
    out = follow_links(out);
  } catch (const EngineError&) {
    // A loop of links: the path itself (whatever is written there fails on its own).
  }
  out += "-wal";
  return out;
}

std::optional<LinkNamedLog> log_by_link_name(std::string_view graph_path) {
  const std::string given(graph_path);
  if (given.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::lstat(given.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string named = given + "-wal";
  const std::string own = sidecar_path(given);
  if (named == own) return std::nullopt;
  struct stat named_st {};
  if (::stat(named.c_str(), &named_st) != 0) return std::nullopt;
  // "<link>-wal" may itself be a link to the log of the file: then it is that log.
  struct stat own_st {};
  if (::stat(own.c_str(), &own_st) == 0 && own_st.st_dev == named_st.st_dev &&
      own_st.st_ino == named_st.st_ino)
    return std::nullopt;
  LinkNamedLog found{std::move(named), std::nullopt};
  try {
    found.frames = open_and_validate(found.path).size();
  } catch (const EngineError&) {
    return found;
  }
  if (*found.frames == 0) return std::nullopt;
  return found;
}

bool BufferedFdReader::read_exact(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    if (pos_ == end_) {
      if (n >= sizeof buffer_) {
        // A large payload goes straight into its own buffer.
        if (int err = io_fault_injected(IoOp::Read)) throw_errno(err);
        const ssize_t r = ::read(fd_, out, n);
        if (r < 0) {
          if (errno == EINTR) continue;
          throw_errno(errno);
        }
        if (r == 0) return false;
        out += r;
        n -= static_cast<std::size_t>(r);
        continue;
      }
      if (int err = io_fault_injected(IoOp::Read)) throw_errno(err);
      const ssize_t r = ::read(fd_, buffer_, sizeof buffer_);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno);
      }
      if (r == 0) return false;
      pos_ = 0;
      end_ = static_cast<std::size_t>(r);
    }
    const std::size_t take = std::min(n, end_ - pos_);
    std::memcpy(out, buffer_ + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
  return true;
}

void check_format_version(std::uint8_t version) {
  if (version >= kWalOldestVersion && version <= kWalVersion) return;
  if (version == 1) {
    throw legacy_persistence_refusal("WAL format v1");
  }
  throw_invalid_data(fmt::format(
      "unsupported WAL format version {} (this build reads v{}-v{}). A WAL newer than the binary "
      "cannot be replayed safely: open the graph with a matching tovlex build to recover it, or "
      "delete the '-wal' sidecar to discard work committed since the last save() checkpoint.",
      version, kWalOldestVersion, kWalVersion));
}

FrameReadOutcome read_frame(BufferedFdReader& reader, std::uint64_t file_length,
                            std::uint64_t offset) {
  FrameReadOutcome out;
  std::uint8_t head[4];
  if (!reader.read_exact(head, 4)) {
    out.kind = offset == file_length ? FrameReadOutcome::Kind::CleanEnd
                                     : FrameReadOutcome::Kind::Torn;
    return out;
  }
  const std::uint32_t length = load_u32(head);
  if (!reader.read_exact(head, 4)) {
    out.kind = FrameReadOutcome::Kind::Torn;
    return out;
  }
  const std::uint32_t stored_crc = load_u32(head);
  const std::uint64_t room = file_length >= offset + 8 ? file_length - (offset + 8) : 0;
  if (length == 0 || length > room) {
    out.kind = FrameReadOutcome::Kind::Torn;
    return out;
  }
  // Only now, with the length known to fit the file, is the payload buffer allocated.
  std::vector<std::uint8_t> payload(length);
  if (!reader.read_exact(payload.data(), length)) {
    out.kind = FrameReadOutcome::Kind::Torn;
    return out;
  }
  out.size = std::uint64_t{length} + 8;
  if (wal_crc32(payload.data(), payload.size()) != stored_crc) {
    out.kind = FrameReadOutcome::Kind::Corrupt;
    return out;
  }
  try {
    auto [lsn, records] =
        binary_codec::read_wal_frame(payload, payload.size(), payload.size(), kWalPayloadLimit);
    out.frame.lsn = lsn;
    out.frame.records = std::move(records);
    out.kind = FrameReadOutcome::Kind::Frame;
  } catch (const binary_codec::BinaryCodecError&) {
    out.kind = FrameReadOutcome::Kind::Corrupt;
  } catch (const binary_codec::CompactError&) {
    out.kind = FrameReadOutcome::Kind::Corrupt;
  }
  if (out.kind == FrameReadOutcome::Kind::Corrupt) {
    // A frame whose checksum holds was written whole: one an earlier release logged with a text
    // that is not UTF-8 is read with that text mended rather than lost with every later commit.
    try {
      auto [lsn, records] = binary_codec::read_wal_frame_mending(payload, out.frame.mended_records);
      if (!out.frame.mended_records.empty()) {
        out.frame.lsn = lsn;
        out.frame.records = std::move(records);
        out.kind = FrameReadOutcome::Kind::Frame;
      }
    } catch (const binary_codec::BinaryCodecError&) {
    } catch (const binary_codec::CompactError&) {
    }
  }
  return out;
}

WalScan read_all_frames(BufferedFdReader& reader, std::uint64_t file_length) {
  WalScan scan;
  scan.file_length = file_length;
  bool cut_short = false;
  const WalHeader header = read_header(reader, file_length, cut_short);
  scan.version = header.version;
  scan.base = header.base;
  if (cut_short) {
    scan.stop_offset = file_length;
    return scan;
  }
  scan_frames(reader, scan);
  return scan;
}

std::optional<WalHeader> read_wal_header(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno);
  }
  FdCloser closer(fd);
  const std::uint64_t length = static_cast<std::uint64_t>(fstat_or_throw(fd).st_size);
  std::uint8_t bytes[kWalBasedHeaderBytes] = {};
  BufferedFdReader reader(fd);
  const std::uint64_t have = std::min<std::uint64_t>(length, kWalBasedHeaderBytes);
  if (!reader.read_exact(bytes, static_cast<std::size_t>(have))) throw_short_read();
  // A header a crash cut short extends nothing yet (the appender writes it again).
  if (have < kWalHeaderBytes) return std::nullopt;
  if (std::memcmp(bytes, kWalMagic, 4) != 0) throw_invalid_data("not a tovlex WAL file (bad magic)");
  WalHeader header{bytes[4], std::nullopt};
  check_format_version(header.version);
  if (header.version >= kWalFirstBasedVersion) {
    if (have < kWalBasedHeaderBytes) return std::nullopt;
    header.base = base_from_bytes(bytes + 5);
  }
  return header;
}

std::vector<WalFrame> open_and_validate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    throw_errno(errno);
  }
  FdCloser closer(fd);
  const struct stat st = fstat_or_throw(fd);
  BufferedFdReader reader(fd);
  WalScan scan = read_all_frames(reader, static_cast<std::uint64_t>(st.st_size));
  write_warning_line(scan.warning);
  return std::move(scan.frames);
}

std::vector<WalFrame> open_validated_at(const std::string& path) {
  try {
    return open_and_validate(path);
  } catch (const EngineError& e) {
    throw EngineError::file_io(
        fmt::format("failed to read the write-ahead log at '{}': {}", path, e.message()),
        e.io_kind().value_or(IoKind::Other));
  }
}

std::optional<std::string> sidecar_with_commits_after(std::string_view graph_path,
                                                      std::uint64_t lsn) {
  std::string log = sidecar_path(graph_path);
  for (const WalFrame& frame : open_validated_at(log))
    if (frame.lsn > lsn) return log;
  return std::nullopt;
}

// ---- recovery ------------------------------------------------------------------------------

RecoveryIdentity::RecoveryIdentity(RecoveryIdentity&& o) noexcept
    : mtime_seconds(o.mtime_seconds),
      mtime_nanos(o.mtime_nanos),
      file_length(o.file_length),
      stop_offset(o.stop_offset),
      version(o.version),
      base(o.base),
      recovery_file(std::exchange(o.recovery_file, -1)) {}

RecoveryIdentity& RecoveryIdentity::operator=(RecoveryIdentity&& o) noexcept {
  if (this != &o) {
    if (recovery_file >= 0) ::close(recovery_file);
    mtime_seconds = o.mtime_seconds;
    mtime_nanos = o.mtime_nanos;
    file_length = o.file_length;
    stop_offset = o.stop_offset;
    version = o.version;
    base = o.base;
    recovery_file = std::exchange(o.recovery_file, -1);
  }
  return *this;
}

RecoveryIdentity::~RecoveryIdentity() {
  if (recovery_file >= 0) ::close(recovery_file);
}

void refuse_non_tail_damage(const WalScan& scan) {
  if (!scan.damage_before_eof) return;
  throw_invalid_data(fmt::format(
      "WAL corruption at byte offset {} ends before EOF ({} bytes); refusing to append or "
      "truncate non-tail damage. Recover the sidecar or move it aside explicitly.",
      scan.stop_offset, scan.file_length));
}

Recovery recover_for_open(const std::string& path) {
  Recovery out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) throw_errno(errno);
    out.identity.mtime_nanos = kNoLogAtRecovery;
    return out;
  }
  // Owned by the identity from here on: closed on every failure below.
  out.identity.recovery_file = fd;
  const struct stat st = fstat_or_throw(fd);
  out.identity.mtime_seconds = st.st_mtim.tv_sec;
  out.identity.mtime_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  out.identity.file_length = static_cast<std::uint64_t>(st.st_size);
  BufferedFdReader reader(fd);
  WalScan scan = read_all_frames(reader, out.identity.file_length);
  refuse_non_tail_damage(scan);
  write_warning_line(scan.warning);
  check_identity_unchanged(fd, out.identity);
  out.identity.stop_offset = scan.stop_offset;
  out.identity.version = scan.version;
  out.identity.base = scan.base;
  out.frames = std::move(scan.frames);
  return out;
}

void check_identity_unchanged(int fd, const RecoveryIdentity& identity) {
  const struct stat now = fstat_or_throw(fd);
  const struct stat then = fstat_or_throw(identity.recovery_file);
  if (now.st_dev != then.st_dev || now.st_ino != then.st_ino ||
      static_cast<std::uint64_t>(now.st_size) != identity.file_length ||
      now.st_mtim.tv_sec != identity.mtime_seconds ||
      static_cast<std::uint32_t>(now.st_mtim.tv_nsec) != identity.mtime_nanos) {
    throw_invalid_data("WAL identity or contents changed after recovery; refusing to append");
  }
}

// ---- appender ------------------------------------------------------------------------------

std::unique_ptr<FileWalAppender> FileWalAppender::open_for_append(std::string path,
                                                                  std::uint8_t sync_mode,
                                                                  RecoveryIdentity identity,
                                                                  std::optional<StateId> base) {
  int flags = O_RDWR | O_CLOEXEC;
  if (identity.mtime_nanos == kNoIdentity) flags |= O_CREAT;
  if (identity.mtime_nanos == kNoLogAtRecovery) flags |= O_CREAT | O_EXCL;
  if (int err = io_fault_injected(IoOp::Create)) throw_errno(err);
  // A new log never lands among a disk graph's own names, unless beside a graph there already
  // (one an older release let be made there).
  if (struct stat st {}; (flags & O_CREAT) != 0 && ::lstat(path.c_str(), &st) != 0) {
    std::string_view graph(path);
    if (graph.ends_with("-wal")) graph.remove_suffix(4);
    if (::lstat(std::string(graph).c_str(), &st) != 0) refuse_inside_disk_graph(path);
  }
  const int work_fd = ::open(path.c_str(), flags, 0666);
  if (work_fd < 0) throw_errno(errno);
  FdCloser work(work_fd);
  // Whatever happens below, the recovery descriptor is closed when `identity` goes.
  if (identity.recorded()) check_identity_unchanged(work_fd, identity);

  const std::uint64_t length = static_cast<std::uint64_t>(fstat_or_throw(work_fd).st_size);
  const auto write_header_anew = [&] {
    while (::ftruncate(work_fd, 0) != 0) {
      if (errno != EINTR) throw_errno(errno);
    }
    seek_to(work_fd, 0);
    write_fresh_header(work_fd, base);
    fsync_retrying(work_fd);
  };
  if (length == 0) {
    write_fresh_header(work_fd, base);
    fsync_retrying(work_fd);
    fsync_parent_dir(path);
  } else {
    std::uint8_t header[5] = {0, 0, 0, 0, 0};
    seek_to(work_fd, 0);
    BufferedFdReader head_reader(work_fd);
    if (!head_reader.read_exact(header, static_cast<std::size_t>(std::min<std::uint64_t>(length, 5))))
      throw_short_read();
    const bool magic_ok = std::memcmp(header, kWalMagic, 4) == 0;
    if (length < 5 || (length == 5 && !magic_ok) ||
        (magic_ok && header[4] >= kWalFirstBasedVersion && header[4] <= kWalVersion &&
         length < kWalBasedHeaderBytes)) {
      // An interrupted header write: start the log again.
      write_header_anew();
    } else {
      if (!magic_ok) {
        throw_invalid_data(fmt::format(
            "{} is not a tovlex WAL file (bad magic) and is not empty; refusing to overwrite it. "
            "Move the file aside if it is stale.",
            path));
      }
      const std::uint8_t version = header[4];
      check_format_version(version);
      std::uint64_t end = 0;
      std::optional<StateId> found_base;
      if (identity.recorded()) {
        if (version != identity.version)
          throw_invalid_data("WAL version changed after recovery; refusing to append");
        truncate_file(work_fd, identity.file_length, identity.stop_offset);
        end = identity.stop_offset;
        found_base = identity.base;
      } else {
        seek_to(work_fd, 0);
        BufferedFdReader reader(work_fd);
        WalScan scan = read_all_frames(reader, length);
        refuse_non_tail_damage(scan);
        truncate_file(work_fd, scan.file_length, scan.stop_offset);
        end = scan.stop_offset;
        found_base = scan.base;
      }
      if (end <= wal_header_bytes(version) &&
          (version < kWalFirstBasedVersion || !(found_base == base))) {
        // A log without frames starts again, in the current layout, over the checkpoint this
        // writer opened.
        write_header_anew();
      } else if (version < kWalFirstBasedVersion - 1) {
        // An older log with frames keeps its layout (that of version 9) until the next
        // checkpoint empties it.
        seek_to(work_fd, 4);
        const std::uint8_t layout = kWalFirstBasedVersion - 1;
        write_all_fd(work_fd, &layout, 1);
        fdatasync_retrying(work_fd);
      }
    }
  }

  const int append_fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (append_fd < 0) throw_errno(errno);
  FdCloser append(append_fd);
  const struct stat a = fstat_or_throw(append_fd);
  const struct stat w = fstat_or_throw(work_fd);
  if (a.st_dev != w.st_dev || a.st_ino != w.st_ino)
    throw_invalid_data("WAL identity changed before append open; refusing to append");
  return std::unique_ptr<FileWalAppender>(
      new FileWalAppender(std::move(path), append.release(), sync_mode));
}

FileWalAppender::~FileWalAppender() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::uint8_t> encode_frame_bytes(std::uint64_t lsn,
                                             const std::vector<WalRecord>& records) {
  binary_codec::Bytes payload;
  try {
    payload = binary_codec::encode(
        [&](binary_codec::Writer& w) {
          w.u64(lsn);
          w.len(records.size());
          write_wal_records(w, records);
        });
  } catch (const binary_codec::BinaryCodecError& e) {
    throw_invalid_data(e.text());
  }
  if (payload.size() > kWalPayloadLimit) {
    throw_invalid_data(
        fmt::format("payload is {} bytes; limit is {}", payload.size(), kWalPayloadLimit));
  }
  std::vector<std::uint8_t> frame(payload.size() + 8);
  store_u32(frame.data(), static_cast<std::uint32_t>(payload.size()));
  store_u32(frame.data() + 4, wal_crc32(payload.data(), payload.size()));
  std::memcpy(frame.data() + 8, payload.data(), payload.size());
  return frame;
}

void FileWalAppender::check_owner() const {
  if (!owner_.here())
    throw EngineError::file_io(forked_child_refusal(owner_.pid()), IoKind::PermissionDenied);
}

void FileWalAppender::append_records(std::uint64_t lsn, const std::vector<WalRecord>& records) {
  check_owner();
  const std::vector<std::uint8_t> frame = encode_frame_bytes(lsn, records);
  // The log ends at a frame boundary before the write; a failure puts it back there, so that a
  // later append never follows a partial frame (which the next recovery would have to refuse as
  // damage before the end of the file). A frame whose barrier failed is cut off as well: the
  // append is reported failed, so recovery must not replay it.
  const std::uint64_t before = static_cast<std::uint64_t>(fstat_or_throw(fd_).st_size);
  try {
    write_all_fd(fd_, frame.data(), frame.size());
    if (sync_mode_ == 0) fdatasync_retrying(fd_);
  } catch (const EngineError&) {
    const struct stat st {};
    struct stat now = st;
    if (::fstat(fd_, &now) == 0 && static_cast<std::uint64_t>(now.st_size) > before) {
      if (::ftruncate(fd_, static_cast<off_t>(before)) == 0) ::fsync(fd_);
    }
    throw;
  }
}

void FileWalAppender::sync() {
  check_owner();
  fdatasync_retrying(fd_);
}

void FileWalAppender::reset_file(const std::optional<StateId>& base) {
  check_owner();
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno(errno);
  FdCloser closer(fd);
  // The log is cut back to its header, not to nothing: it already starts with a whole header, so
  // a crash at any point of the reset leaves a log a durable open can read (the old frames, which
  // the saved checkpoint covers, or the header alone). Cut to nothing first, a crash before the
  // header was written again would leave a log too short to read, and the graph unopenable.
  // The header then names the checkpoint just written: a crash before it is whole leaves an older
  // header over no frames, or a header cut short, and either extends nothing the file lacks.
  while (::ftruncate(fd, static_cast<off_t>(kWalHeaderBytes)) != 0) {
    if (errno != EINTR) throw_errno(errno);
  }
  seek_to(fd, 0);
  write_fresh_header(fd, base);
  fsync_retrying(fd);
}

}  // namespace tovlex::wal
