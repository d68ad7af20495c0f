#include "engine/io/file/writer_lease.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/graph/storage/disk/disk_lease.h"
#include "engine/io/file/open_graph.h"
#include "engine/io/file/portable/portable_format.h"
#include "engine/util/clock.h"
#include "engine/util/durable_file.h"
#include "engine/util/utf8.h"

namespace tovlex {

struct WriterLeaseMaker {
  static std::unique_ptr<WriterLease> make(std::string lock_path, std::string owner_path, int fd,
                                           bool created, int identity_fd) {
    auto lease = std::unique_ptr<WriterLease>(
        new WriterLease(std::move(lock_path), std::move(owner_path), fd, created));
    lease->identity_fd_ = identity_fd;
    return lease;
  }
};

namespace {

// The path whose lease guards `path`: the file a link there names (see follow_links), so a
// holder of the file and a save through a link to it meet at one lock. A loop of links keeps
// the path itself (the write there fails on its own).
std::string leased_path(const std::string& path) {
  try {
    return follow_links(path);
  } catch (const EngineError&) {
    return path;
  }
}

constexpr int kLeaseOwnerReads = 10;
constexpr std::chrono::milliseconds kLeaseOwnerReadPause{20};
// How long a save waits for a holder under another name to write its record.
constexpr std::chrono::seconds kUnrecordedHolderWait{2};
constexpr std::int64_t kStaleSaveTempSeconds = 86400;
constexpr std::size_t kLeaseOwnerRecordLimit = 64 * 1024;

// Opens a file beside the graph that must be a regular file (links are not followed); one that
// is written must also be this user's own. -1 with errno set on refusal.
int open_lease_side_file(const std::string& path, int flags, mode_t mode, bool written) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (written && st.st_uid != ::geteuid())) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// The lock file beside `path` could not be opened: what failed, the system's reason and, for a
// folder that is not there, which one.
EngineError lock_file_failure(const std::string& path, const std::string& lock_path, int err) {
  std::string message = fmt::format("cannot create the writer lock file '{}' for '{}': {}", lock_path,
                                    path, std::strerror(err));
  if (err == ENOENT || err == ENOTDIR) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    message += fmt::format(" (the folder '{}' does not exist; create it first, or pick a path in an "
                           "existing folder)",
                           parent.empty() ? std::string(".") : parent.string());
  }
  return EngineError::file_io(std::move(message), io_kind_from_errno(err));
}

// Whether the open file `fd` is the one `path` names.
bool still_at_path(int fd, const std::string& path) {
  struct stat open_st {};
  struct stat path_st {};
  if (::fstat(fd, &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

bool write_all_lease(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_owner_record(const std::string& owner_path, std::optional<std::string_view> label) {
  std::string text = fmt::format("pid={}\nsince={}\n", ::getpid(), lock_owner_timestamp());
  if (label) text += fmt::format("label={}\n", sanitize_lease_label(*label));
  // Truncated only once it is known to be this user's own regular file.
  const int fd = open_lease_side_file(owner_path, O_WRONLY | O_CREAT, 0666, true);
  if (fd < 0) return;
  if (::ftruncate(fd, 0) == 0) (void)write_all_lease(fd, text);
  ::close(fd);
}

// The owner record's text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_owner_record(const std::string& owner_path) {
  const int fd = ::open(owner_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kLeaseOwnerRecordLimit) break;
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string_view trim_lease_text(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// A decimal number as the standard parsers take it: digits with an optional leading '+'.
template <typename T>
std::optional<T> parse_lease_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

WriterLeaseHolder find_lease_holder(const std::string& owner_path) {
  for (int attempt = 0; attempt < kLeaseOwnerReads; ++attempt) {
    // The holder may be between taking the lock and writing its record: read again shortly.
    if (std::optional<std::string> text = read_owner_record(owner_path)) {
      WriterLeaseHolder holder = parse_lease_owner_record(*text);
      if (holder.pid) return holder;
    }
    if (attempt + 1 < kLeaseOwnerReads) std::this_thread::sleep_for(kLeaseOwnerReadPause);
  }
  return {};
}

std::string lease_parent_dir(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

}  // namespace

std::string sanitize_lease_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (std::size_t i = 0; i < label.size(); ++i) {
    const auto c = static_cast<unsigned char>(label[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c == 0xC2 && i + 1 < label.size() &&
               static_cast<unsigned char>(label[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(label[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls.
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(label[i]);
    }
  }
  return std::string(trim_lease_text(out));
}

WriterLeaseHolder parse_lease_owner_record(std::string_view text) {
  WriterLeaseHolder holder;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = trim_lease_text(line.substr(eq + 1));
    if (key == "pid") {
      if (auto pid = parse_lease_decimal<std::uint32_t>(value)) holder.pid = *pid;
    } else if (key == "since") {
      holder.since = std::string(value);
    } else if (key == "label") {
      if (!value.empty()) holder.label = std::string(value);
    }
  }
  return holder;
}

namespace {

// The holder the owner record of `path` names while no release ended it, when it names a pid.
std::optional<WriterLeaseHolder> unreleased_lease_holder(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const std::optional<std::string> text =
      read_owner_record(leased_path(path) + std::string(kLeaseOwnerSuffix));
  if (!text) return std::nullopt;
  // A release appends its line to the record of the holder it ends.
  if (text->starts_with("released=") || text->find("\nreleased=") != std::string::npos)
    return std::nullopt;
  WriterLeaseHolder holder = parse_lease_owner_record(*text);
  if (!holder.pid || *holder.pid == 0) return std::nullopt;
  return holder;
}

}  // namespace

std::optional<WriterLeaseHolder> live_lease_holder(const std::string& path) {
  std::optional<WriterLeaseHolder> holder = unreleased_lease_holder(path);
  if (!holder) return std::nullopt;
  if (::kill(static_cast<pid_t>(*holder->pid), 0) != 0 && errno != EPERM) return std::nullopt;
  return holder;
}

std::optional<WriterLeaseHolder> ended_lease_holder(const std::string& path) {
  std::optional<WriterLeaseHolder> holder = unreleased_lease_holder(path);
  if (!holder) return std::nullopt;
  if (::kill(static_cast<pid_t>(*holder->pid), 0) == 0 || errno != ESRCH) return std::nullopt;
  return holder;
}

std::string describe_lease_holder(const WriterLeaseHolder& holder) {
  if (!holder.pid) return "another process";
  const std::uint32_t pid = *holder.pid;
  if (static_cast<pid_t>(pid) == ::getpid())
    return fmt::format("this same process (pid {}), which has not closed an earlier open() of it",
                       pid);
  if (holder.label && holder.since)
    return fmt::format("\"{}\" (pid {}, since {})", *holder.label, pid, *holder.since);
  if (holder.label) return fmt::format("\"{}\" (pid {})", *holder.label, pid);
  if (holder.since) return fmt::format("pid {} (since {})", pid, *holder.since);
  return fmt::format("pid {}", pid);
}

std::string save_temp_file_prefix(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string name = std::filesystem::path(trimmed).filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/") return "graph.tvx.tmp.";
  return name + ".tmp.";
}

void remove_stale_save_temps(const std::string& graph_path) noexcept {
  try {
    // A save through a link writes its temporary files beside the file the link names.
    const std::string path = leased_path(graph_path);
    const std::string prefix = save_temp_file_prefix(path);
    const std::string dir = lease_parent_dir(path);
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name(entry->d_name);
      if (!name.starts_with(prefix) || !is_valid_utf8(name)) continue;
      const std::string_view rest = name.substr(prefix.size());
      const std::size_t dot = rest.find('.');
      if (dot == std::string_view::npos) continue;
      const std::optional<std::uint32_t> pid = parse_lease_decimal<std::uint32_t>(rest.substr(0, dot));
      if (!pid || !parse_lease_decimal<std::uint64_t>(rest.substr(dot + 1))) continue;
      if (*pid == 0 || static_cast<pid_t>(*pid) == self) continue;
      const std::string full = dir + "/" + std::string(name);
      if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM) continue;
      if (errno != ESRCH) {
        // The process cannot be asked about: only a file untouched for a day goes.
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) continue;
        if (std::time(nullptr) - st.st_mtime <= kStaleSaveTempSeconds) continue;
      }
      ::unlink(full.c_str());
    }
    ::closedir(listing);
  } catch (...) {
  }
}

namespace {

using FileIdentity = std::pair<dev_t, ino_t>;

std::optional<FileIdentity> file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileIdentity(st.st_dev, st.st_ino);
}

// acquire_writer_lease, remembering in `made` the lock file an earlier try of the same caller
// created: whether the file finally locked is that one decides what the release may remove
// again. (Another process may lock a file this caller created before this caller does; this
// caller then waits and, on a later try, locks the same file.)
// The process /proc/locks names as holding a lock on the file `st` describes; none when it
// cannot be told.
std::optional<std::uint32_t> flock_holder(const struct stat& st) {
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the pid, then major:minor:inode.
  const std::string id = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                     static_cast<std::uint64_t>(st.st_ino));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.find("FLOCK") == std::string_view::npos) continue;
    const std::size_t where = line.find(" " + id + " ");
    if (where == std::string_view::npos) continue;
    if (where == 0) continue;
    const std::size_t pid_end = where;
    std::size_t pid_start = line.rfind(' ', pid_end - 1);
    if (pid_start == std::string_view::npos) continue;
    ++pid_start;
    std::uint32_t pid = 0;
    const auto [p, ec] = std::from_chars(line.data() + pid_start, line.data() + pid_end, pid);
    if (ec == std::errc{} && pid != 0) return pid;
  }
  return std::nullopt;
}

// Locks the graph file at `held` itself, by its identity: another name of the same file (a hard
// link) has a lock file of its own, but no file of its own, so two writers meet here. Gives the
// locked descriptor, -1 when there is no regular file to lock, or the holder and the refusal.
std::variant<int, LeaseBusy> lock_file_identity(const std::string& path, const std::string& held) {
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  const int err = errno;
  ::close(fd);
  if (err != EWOULDBLOCK && err != EAGAIN) return -1;  // a file system without locks
  const std::optional<std::uint32_t> pid = flock_holder(st);
  // The holder's record, kept beside the name it holds the file by.
  WriterLeaseHolder holder{pid, std::nullopt, std::nullopt};
  bool recorded = false;
  for (const std::string& other : other_names_of(held)) {
    WriterLeaseHolder named = find_lease_holder(other + std::string(kLeaseOwnerSuffix));
    if (named.pid && named.pid == pid) {
      holder = std::move(named);
      recorded = true;
      break;
    }
  }
  return LeaseBusy{
      std::move(holder),
      EngineError::file_io(
      fmt::format("{} is open for writing by {} under another name: it is a hard link to a graph "
                  "file that process holds (the file has {} names), and only one process may "
                  "write a graph at a time. Wait for that process to close it, or copy the file "
                  "(cp) instead of linking it to write the copy separately.",
                  path, pid ? fmt::format("pid {}", *pid) : std::string("another process"),
                  static_cast<std::uint64_t>(st.st_nlink)),
      IoKind::WouldBlock),
      true, !recorded};
}

// The refusal of a lease on a path inside a disk graph's folder, where its lock files would be
// new names among that graph's own: none for a graph of either kind there already (an older
// release let one be made there), which opens and writes, and saves elsewhere.
std::optional<EngineError> lease_inside_disk_graph(const std::string& path) {
  if (!disk_graph_folder_holding(path, false)) return std::nullopt;
  if (graph_file::file_head(path) == graph_file::FileHead::Graph || holds_disk_graph(path))
    return std::nullopt;
  try {
    refuse_inside_disk_graph(path);
  } catch (const EngineError& e) {
    return e;
  }
  return std::nullopt;
}

LeaseAttempt acquire_lease_tracking(const std::string& path, std::chrono::nanoseconds timeout,
                                    std::optional<std::string_view> label,
                                    std::optional<FileIdentity>& made,
                                    FolderCheck check = FolderCheck::Ask) {
  if (path.find('\0') != std::string::npos)
    return LeaseFailed{EngineError::file_io("file name contained an unexpected NUL byte",
                                            IoKind::InvalidInput)};
  // Refused before anything is made.
  if (check == FolderCheck::Ask) {
    if (std::optional<EngineError> inside = lease_inside_disk_graph(path))
      return LeaseFailed{std::move(*inside)};
  }
  // The lease belongs to the file a save there writes: one reached through a link is the same.
  const std::string held = leased_path(path);
  std::string lock_path = held + std::string(kLeaseLockSuffix);
  const auto start = std::chrono::steady_clock::now();
  int fd = -1;
  int identity_fd = -1;
  for (;;) {
    // An existing lock file is opened as it is; a missing one is created here.
    fd = open_lease_side_file(lock_path, O_RDWR, 0, false);
    if (fd < 0 && errno == ENOENT) {
      fd = open_lease_side_file(lock_path, O_RDWR | O_CREAT | O_EXCL, 0666, false);
      if (fd < 0 && errno == EEXIST) continue;  // another process created it meanwhile
      if (fd >= 0) made = file_identity(fd);
    }
    if (fd < 0) return LeaseFailed{lock_file_failure(path, lock_path, errno)};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The holder before may have removed the lock file on its way out (see ~WriterLease):
      // a lock on a file no longer at the path keeps no one out, so take the new one instead.
      if (!still_at_path(fd, lock_path)) {
        ::close(fd);
        continue;
      }
      std::variant<int, LeaseBusy> identity = lock_file_identity(path, held);
      if (const int* locked = std::get_if<int>(&identity)) {
        identity_fd = *locked;
        break;
      }
      // Held under another name (a hard link): the lock by name goes again, with a lock file it
      // made, and the wait goes on as for a holder by this name.
      if (made.has_value() && file_identity(fd) == made && still_at_path(fd, lock_path))
        ::unlink(lock_path.c_str());
      made.reset();
      ::flock(fd, LOCK_UN);
      ::close(fd);
      if (std::chrono::steady_clock::now() - start >= timeout)
        return std::move(std::get<LeaseBusy>(identity));
      std::this_thread::sleep_for(kLeaseRetryStep);
      continue;
    }
    const int err = errno;
    if (err != EWOULDBLOCK && err != EAGAIN) {
      ::close(fd);
      return LeaseFailed{EngineError::io("locking", lock_path, err)};
    }
    if (std::chrono::steady_clock::now() - start >= timeout) {
      const std::string owner_path = held + std::string(kLeaseOwnerSuffix);
      WriterLeaseHolder holder = find_lease_holder(owner_path);
      std::string message = fmt::format(
          "{} is open for writing by {}; only one process may write a graph at a time. The "
          "lock is released automatically when that process exits, even on a crash — deleting "
          "{} does not release it.",
          path, describe_lease_holder(holder), lock_path);
      ::close(fd);
      return LeaseBusy{std::move(holder),
                       EngineError::file_io(std::move(message), IoKind::WouldBlock)};
    }
    std::this_thread::sleep_for(kLeaseRetryStep);
    ::close(fd);
  }
  const bool created = made.has_value() && file_identity(fd) == made;
  std::string owner_path = held + std::string(kLeaseOwnerSuffix);
  write_owner_record(owner_path, label);
  remove_stale_save_temps(path);
  return WriterLeaseMaker::make(std::move(lock_path), std::move(owner_path), fd, created,
                                identity_fd);
}

}  // namespace

LeaseAttempt acquire_writer_lease(const std::string& path, std::chrono::nanoseconds timeout,
                                  std::optional<std::string_view> label) {
  std::optional<FileIdentity> made;
  return acquire_lease_tracking(path, timeout, label, made);
}

void release_writer_lease(const std::string& owner_path, int fd) noexcept {
  try {
    const int owner = open_lease_side_file(owner_path, O_WRONLY | O_APPEND, 0, true);
    if (owner >= 0) {
      (void)write_all_lease(owner, fmt::format("released={}\n", lock_owner_timestamp()));
      ::close(owner);
    }
  } catch (...) {
  }
  ::flock(fd, LOCK_UN);
}

std::unique_ptr<WriterLease> acquire_save_lease(const std::string& path,
                                                std::chrono::nanoseconds timeout,
                                                FolderCheck check) {
  const auto start = std::chrono::steady_clock::now();
  // Kept over the tries: a lock file one try created stays this save's to remove.
  std::optional<FileIdentity> made;
  for (;;) {
    LeaseAttempt attempt = acquire_lease_tracking(path, std::chrono::nanoseconds::zero(),
                                                  kSaveLeaseLabel, made, check);
    check = FolderCheck::DoneByGateway;  // asked once for the whole wait
    if (auto* lease = std::get_if<std::unique_ptr<WriterLease>>(&attempt)) {
      (*lease)->leave_no_trace();
      return std::move(*lease);
    }
    if (auto* failed = std::get_if<LeaseFailed>(&attempt)) throw failed->error;
    // Another save, or a holder that has not written its record yet (the record still tells
    // of a released or gone holder, or under another name there is none of it yet), is waited
    // for; a holder under another name that writes no record within a moment is refused.
    LeaseBusy& busy = std::get<LeaseBusy>(attempt);
    const bool unrecorded = busy.under_another_name && busy.holder_unrecorded &&
                            std::chrono::steady_clock::now() - start < kUnrecordedHolderWait;
    // The record read with the refusal may be a moment old: the save it named may have ended
    // and another taken the lock since, so the holder is asked once more and a save is waited for.
    auto live_holder_saves = [&] {
      const std::optional<WriterLeaseHolder> live = live_lease_holder(path);
      return !live.has_value() || live->label == std::string(kSaveLeaseLabel);
    };
    const bool passing = busy.holder.label == std::string(kSaveLeaseLabel) || unrecorded ||
                         (!busy.under_another_name && live_holder_saves());
    if (!passing || std::chrono::steady_clock::now() - start >= timeout) throw busy.error;
    std::this_thread::sleep_for(kLeaseRetryStep);
  }
}

std::unique_ptr<WriterLease> WriterLease::acquire(const std::string& path, FolderCheck check) {
  std::optional<FileIdentity> made;
  LeaseAttempt attempt =
      acquire_lease_tracking(path, std::chrono::nanoseconds::zero(), std::nullopt, made, check);
  if (auto* lease = std::get_if<std::unique_ptr<WriterLease>>(&attempt)) return std::move(*lease);
  if (auto* busy = std::get_if<LeaseBusy>(&attempt)) throw busy->error;
  throw std::get<LeaseFailed>(attempt).error;
}

WriterLease::~WriterLease() {
  if (fd_ < 0) return;
  if (!owner_.here()) {
    // A forked child's copy: unlocking it would unlock the parent's lease, and the files are
    // the parent's.
    ::close(fd_);
    if (identity_fd_ >= 0) ::close(identity_fd_);
    return;
  }
  if (identity_fd_ >= 0) {
    ::flock(identity_fd_, LOCK_UN);
    ::close(identity_fd_);
  }
  // A lease on a path where nothing was ever written leaves nothing behind: its two files go
  // while the lock is still held (a process that locked the file meanwhile finds it gone from
  // the path and takes a new one).
  const std::string graph_path = lock_path_.substr(0, lock_path_.size() - kLeaseLockSuffix.size());
  struct stat st {};
  const bool nothing_written = ::lstat(graph_path.c_str(), &st) != 0 && errno == ENOENT;
  const bool at_path = still_at_path(fd_, lock_path_);
  if ((nothing_written || (leave_no_trace_ && created_)) && at_path) {
    ::unlink(owner_path_.c_str());
    ::unlink(lock_path_.c_str());
    ::flock(fd_, LOCK_UN);
  } else if (at_path) {
    release_writer_lease(owner_path_, fd_);
  } else {
    // The lock file was removed from under this lease: the owner record at the path, if any,
    // is another holder's, so it is left alone.
    ::flock(fd_, LOCK_UN);
  }
  ::close(fd_);
}

void WriterLease::follow_replaced_file() noexcept {
  if (!owner_.here()) return;
  const std::string graph_path = lock_path_.substr(0, lock_path_.size() - kLeaseLockSuffix.size());
  const int fd = ::open(graph_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat now {};
  struct stat before {};
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) ||
      (identity_fd_ >= 0 && ::fstat(identity_fd_, &before) == 0 && before.st_dev == now.st_dev &&
       before.st_ino == now.st_ino) ||
      ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  if (identity_fd_ >= 0) {
    ::flock(identity_fd_, LOCK_UN);
    ::close(identity_fd_);
  }
  identity_fd_ = fd;
}

}  // namespace tovlex
