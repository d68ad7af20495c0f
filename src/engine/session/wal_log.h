// The write-ahead log file: its readers and its appender.
//
// A durable graph keeps every committed write as one frame of the sidecar "<graph path>-wal"
// until the next save empties it again. The byte layout is described in FORMAT.md beside
// this file. Three readers scan a log: open_and_validate (plain reads: warns, never refuses),
// read_all_frames (the appender's open: reports damage to the caller) and recover_for_open (the
// durable open: refuses damage before the end of the file and remembers what it saw, so the
// appender can check that nobody touched the file in between). Every failure is an EngineError of
// kind FileIo with its I/O kind; recovery warnings go to standard error as one "[tovlex] " line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/storage/wal_record.h"
#include "engine/session/shared_session.h"
#include "engine/util/owner_process.h"

namespace tovlex::wal {

inline constexpr std::uint8_t kWalVersion = 10;
inline constexpr std::uint8_t kWalOldestVersion = 2;
// The header of versions 2 to 9; from version 10 on it also names the checkpoint the log extends.
inline constexpr std::uint64_t kWalHeaderBytes = 5;
inline constexpr std::uint8_t kWalFirstBasedVersion = 10;
inline constexpr std::uint64_t kWalBasedHeaderBytes = kWalHeaderBytes + 16;

// Where the first frame of a log of `version` starts.
constexpr std::uint64_t wal_header_bytes(std::uint8_t version) noexcept {
  return version >= kWalFirstBasedVersion ? kWalBasedHeaderBytes : kWalHeaderBytes;
}
// RecoveryIdentity::mtime_nanos markers: no identity (open, creating the file when missing), and
// no log existed at recovery (create it, failing when one appeared meanwhile).
inline constexpr std::uint32_t kNoIdentity = 1000000000u;
inline constexpr std::uint32_t kNoLogAtRecovery = 1000000001u;

// "<graph path>-wal" beside the file a symbolic link at `graph_path` names (a chain of links
// followed to the last, see follow_links; a loop of links keeps the path itself): every name of
// one graph file finds the one log of that file.
std::string sidecar_path(std::string_view graph_path);

// A log kept by the name of a symbolic link: "<link>-wal" beside the link itself, which is not
// the log of the file the link names (releases before this one put a durable graph's log beside
// the name it was opened by). `frames` is how many frames it holds, none when it cannot be read.
struct LinkNamedLog {
  std::string path;
  std::optional<std::size_t> frames;
};

// The log by the name of the link at `graph_path` when there is one that holds a frame or cannot
// be read; none for a path that is no link, a missing or empty log, or one that is the log of the
// file the link names. Reads nothing else and changes nothing.
std::optional<LinkNamedLog> log_by_link_name(std::string_view graph_path);

struct WalFrame {
  std::uint64_t lsn = 0;
  std::vector<WalRecord> records;
  // The records read with texts mended (bytes that are not UTF-8, which an earlier release could
  // log, read as U+FFFD), by index.
  std::vector<std::uint32_t> mended_records;
};

struct FrameReadOutcome {
  enum class Kind : std::uint8_t { Frame, CleanEnd, Torn, Corrupt };
  Kind kind = Kind::CleanEnd;
  WalFrame frame;       // Frame only
  std::uint64_t size = 0;  // Frame and Corrupt: the frame's length with its 8 header bytes
};

struct WalScan {
  std::vector<WalFrame> frames;
  std::uint64_t file_length = 0;
  std::uint64_t stop_offset = 0;
  std::uint8_t version = 0;
  // The checkpoint the log extends; none in a log of an older version or one begun over a
  // checkpoint without an identity.
  std::optional<StateId> base;
  bool damage_before_eof = false;
  std::optional<std::string> warning;
};

// A reader over a descriptor through an 8 KiB buffer, from its current position.
class BufferedFdReader {
 public:
  explicit BufferedFdReader(int fd) : fd_(fd) {}
  // Fills `out` entirely: false when the end of the file came first; other read failures throw.
  bool read_exact(std::uint8_t* out, std::size_t n);

 private:
  int fd_;
  std::uint8_t buffer_[8192];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// 2 to 10 pass; 1 is the legacy persistence; anything else is unsupported.
void check_format_version(std::uint8_t version);

// One frame at `offset` of a file of `file_length` bytes.
FrameReadOutcome read_frame(BufferedFdReader& reader, std::uint64_t file_length,
                            std::uint64_t offset);

// Header check and frame scan through a reader positioned at offset 0; writes nothing anywhere.
WalScan read_all_frames(BufferedFdReader& reader, std::uint64_t file_length);

// The frames of the log at `path` (none when it does not exist), the scan's warning written to
// standard error. Never refuses damage.
std::vector<WalFrame> open_and_validate(const std::string& path);

// open_and_validate with every failure as "failed to read the write-ahead log at '{}': {}".
std::vector<WalFrame> open_validated_at(const std::string& path);

// The header of the log at `path`: its version and the checkpoint it extends. None when there is
// no log or it is too short to have a whole header; a file that is no log is refused as the
// scans refuse it.
struct WalHeader {
  std::uint8_t version = 0;
  std::optional<StateId> base;
};
std::optional<WalHeader> read_wal_header(const std::string& path);

// The sidecar of `graph_path` when it holds a frame whose sequence number is above `lsn`.
std::optional<std::string> sidecar_with_commits_after(std::string_view graph_path,
                                                      std::uint64_t lsn);

// What recovery saw of the log, handed to open_for_append.
struct RecoveryIdentity {
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanos = kNoIdentity;
  std::uint64_t file_length = 0;
  std::uint64_t stop_offset = 0;
  std::uint8_t version = 0;
  std::optional<StateId> base;
  // The descriptor recovery read through, still open (owned: closed by open_for_append, or by
  // the destructor when the identity is dropped).
  int recovery_file = -1;

  RecoveryIdentity() = default;
  RecoveryIdentity(RecoveryIdentity&& o) noexcept;
  RecoveryIdentity& operator=(RecoveryIdentity&& o) noexcept;
  RecoveryIdentity(const RecoveryIdentity&) = delete;
  RecoveryIdentity& operator=(const RecoveryIdentity&) = delete;
  ~RecoveryIdentity();
  bool recorded() const noexcept { return mtime_nanos <= 999999999u; }
};

// The recovery scan of a durable open: the frames, and the identity the append open checks.
// Damage with a frame boundary before the end of the file is refused; a torn or corrupt tail
// only warns. Errors are thrown unwrapped (the caller names the log).
struct Recovery {
  std::vector<WalFrame> frames;
  RecoveryIdentity identity;
};
Recovery recover_for_open(const std::string& path);

// Fails with "WAL identity or contents changed after recovery; refusing to append" unless `fd`
// is the file recovery read, with its size and modification time unchanged.
void check_identity_unchanged(int fd, const RecoveryIdentity& identity);

// The "WAL corruption at byte offset ..." refusal when the scan found damage before the end.
void refuse_non_tail_damage(const WalScan& scan);

// The open, writable side of a log. sync_mode 0 takes a data barrier after every frame (level
// 'full'), 1 none (level 'normal'). Only the process that opened it appends, syncs or resets:
// in a child forked from it each of them is refused with forked_child_refusal (a FileIo error of
// kind permission-denied), the log left as the parent has it.
class FileWalAppender final : public session::WalAppender {
 public:
  // Opens the log after recovery, repairing a torn header or tail; see FORMAT.md for the checks.
  // A header written anew (a new or empty log, an older version without frames) names `base`,
  // the checkpoint the log extends.
  static std::unique_ptr<FileWalAppender> open_for_append(std::string path,
                                                          std::uint8_t sync_mode,
                                                          RecoveryIdentity identity,
                                                          std::optional<StateId> base = std::nullopt);
  ~FileWalAppender() override;

  // One frame in one write. A failed write is cut back off the file, so the log still ends at a
  // frame boundary and a later append does not follow a partial frame.
  void append_records(std::uint64_t lsn, const std::vector<WalRecord>& records);
  void append_frame(std::uint64_t lsn, const std::vector<WalRecord>& records) override {
    append_records(lsn, records);
  }
  void sync() override;
  // Empties the log to its header naming `base`, durably; the next frame lands right after it.
  void reset_file(const std::optional<StateId>& base) override;

  const std::string& path() const noexcept override { return path_; }
  std::uint8_t sync_mode() const noexcept { return sync_mode_; }

 private:
  FileWalAppender(std::string path, int fd, std::uint8_t sync_mode)
      : path_(std::move(path)), fd_(fd), sync_mode_(sync_mode) {}
  void check_owner() const;
  std::string path_;
  int fd_ = -1;
  std::uint8_t sync_mode_ = 0;
  OwnerProcess owner_;
};

// The frame bytes of one commit: length, CRC-32, payload.
std::vector<std::uint8_t> encode_frame_bytes(std::uint64_t lsn, const std::vector<WalRecord>& records);

}  // namespace tovlex::wal
