#include "engine/util/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
// Early writeback is started in steps of at least this many bytes.
constexpr std::uint64_t kWritebackBytes = 1 << 20;
constexpr int kCreateAttempts = 64;

std::atomic<IoFaultHook> g_fault_hook{nullptr};
std::atomic<std::uint64_t> g_temp_counter{0};

// The errno a test wants this call to fail with, else 0.
int injected(IoOp op) {
  IoFaultHook hook = g_fault_hook.load(std::memory_order_acquire);
  return hook ? hook(op) : 0;
}

int fsync_retrying(int fd) {
  if (int err = injected(IoOp::Fsync)) return err;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Writes all of `bytes`, retrying interrupted and short writes. Returns 0 or an errno; -1 for a
// write that made no progress.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (int err = injected(IoOp::Write)) return err;
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

[[noreturn]] void throw_io(std::string_view operation, const std::string& path, int err) {
  if (err == -1) {
    throw EngineError::file_io(
        fmt::format("{} '{}': failed to write whole buffer", operation, path), IoKind::Other);
  }
  throw EngineError::io(operation, path, err);
}

}  // namespace

int io_fault_injected(IoOp op) noexcept { return injected(op); }

void set_io_fault_hook(IoFaultHook hook) noexcept {
  g_fault_hook.store(hook, std::memory_order_release);
}

// The longest file name, in bytes, the common file systems hold.
constexpr std::size_t kMaxNameBytes = 255;

namespace {

// As many links as the system itself follows before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;

// The path a write to `target` replaces: a symbolic link is followed (a chain of them to the
// last) to the file it names, so the link stays a link and the file it names gets the new
// content; a link to nothing yet names the file to create. What is there and is neither a
// regular file nor a directory (a FIFO, a socket, a device) is refused: renaming over it would
// leave its reader waiting for ever. A directory keeps the rename's own refusal.
std::string resolve_write_target(const std::string& target) {
  std::string path = follow_links(target);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path;  // nothing there yet (or the create says why)
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return path;
  throw EngineError::file_io(
      fmt::format("'{}' is not a regular file; refusing to replace it", target),
      IoKind::InvalidInput);
}

}  // namespace

std::string follow_links(const std::string& target) {
  namespace fs = std::filesystem;
  std::string path = target;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = 0;
    for (;;) {
      n = ::readlink(path.c_str(), link.data(), link.size());
      if (n < 0) throw_io("create", target, errno);
      if (static_cast<std::size_t>(n) < link.size()) break;
      link.resize(link.size() * 2);  // the link grew since the lstat
    }
    link.resize(static_cast<std::size_t>(n));
    const fs::path named(link);
    path = named.is_absolute() ? link : (fs::path(path).parent_path() / named).string();
  }
  throw_io("create", target, ELOOP);
}

DurableFile DurableFile::open(std::string target, DurableWriteOptions options) {
  namespace fs = std::filesystem;
  // The system would see the name only up to a NUL and write a file of the shortened name.
  check_path_has_no_nul(target);
  std::string written = options.follow_links ? resolve_write_target(target) : target;
  const fs::path p(written);
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") throw_io("create", target, EISDIR);
  const fs::path parent = p.parent_path();
  for (int attempt = 0;; ++attempt) {
    const std::string suffix = fmt::format(
        ".tmp.{}.{}", ::getpid(), g_temp_counter.fetch_add(1, std::memory_order_relaxed));
    // A target name near the file systems' 255 bytes leaves no room for the suffix: the
    // temporary's copy of the name is cut (on a character boundary), never the target's.
    std::string file = name.string();
    if (file.size() + suffix.size() > kMaxNameBytes) {
      std::size_t cut = kMaxNameBytes - std::min(kMaxNameBytes, suffix.size());
      while (cut > 0 && (static_cast<unsigned char>(file[cut]) & 0xC0) == 0x80) --cut;
      file.resize(cut);
    }
    file += suffix;
    std::string temp = parent.empty() ? file : (parent / file).string();
    int err = injected(IoOp::Create);
    int fd = -1;
    if (err == 0) {
      const int flags = (options.read_write ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC;
      fd = ::open(temp.c_str(), flags, options.mode);
      if (fd < 0) err = errno;
    }
    if (fd >= 0)
      return DurableFile(std::move(target), std::move(written), std::move(temp), fd, options);
    // A leftover of an earlier process with the same id: take the next name.
    if (err == EEXIST && attempt + 1 < kCreateAttempts) continue;
    if (err == EINTR && attempt + 1 < kCreateAttempts) continue;
    throw_io("create", target, err);
  }
}

DurableFile::DurableFile(std::string target, std::string written, std::string temp, int fd,
                         DurableWriteOptions options)
    : target_(std::move(target)),
      written_path_(std::move(written)),
      temp_(std::move(temp)),
      fd_(fd),
      options_(options) {}

DurableFile::DurableFile(DurableFile&& o) noexcept
    : target_(std::move(o.target_)),
      written_path_(std::move(o.written_path_)),
      temp_(std::move(o.temp_)),
      fd_(std::exchange(o.fd_, -1)),
      options_(o.options_),
      buffer_(std::move(o.buffer_)),
      written_(o.written_),
      handed_to_storage_(o.handed_to_storage_) {}

DurableFile& DurableFile::operator=(DurableFile&& o) noexcept {
  if (this != &o) {
    abandon();
    target_ = std::move(o.target_);
    written_path_ = std::move(o.written_path_);
    temp_ = std::move(o.temp_);
    fd_ = std::exchange(o.fd_, -1);
    options_ = o.options_;
    buffer_ = std::move(o.buffer_);
    written_ = o.written_;
    handed_to_storage_ = o.handed_to_storage_;
  }
  return *this;
}

DurableFile::~DurableFile() { abandon(); }

void DurableFile::abandon() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  buffer_.clear();
}

void DurableFile::fail(std::string_view operation, int err) {
  abandon();
  throw_io(operation, target_, err);
}

void DurableFile::flush_buffer() {
  if (buffer_.empty()) return;
  if (int err = write_all(fd_, buffer_)) fail("write", err);
  written_ += buffer_.size();
  buffer_.clear();
  start_writeback();
}

void DurableFile::start_writeback() noexcept {
#if defined(__linux__)
  if (!options_.sync || !options_.early_writeback) return;
  if (written_ - handed_to_storage_ < kWritebackBytes) return;
  // Only a start: failures are left to the fsync at commit, which reports them.
  ::sync_file_range(fd_, static_cast<off64_t>(handed_to_storage_),
                    static_cast<off64_t>(written_ - handed_to_storage_), SYNC_FILE_RANGE_WRITE);
  handed_to_storage_ = written_;
#endif
}

void DurableFile::append(std::string_view bytes) {
  TOVLEX_CHECK(fd_ >= 0, "append to a durable file that was committed or abandoned");
  if (buffer_.size() + bytes.size() <= kBufferBytes) {
    buffer_.append(bytes);
    return;
  }
  flush_buffer();
  if (bytes.size() >= kBufferBytes) {
    if (int err = write_all(fd_, bytes)) fail("write", err);
    written_ += bytes.size();
    start_writeback();
  } else {
    buffer_.append(bytes);
  }
}

void DurableFile::commit() { finish(false); }

int DurableFile::commit_keep_open() { return finish(true); }

namespace {

// Renames `temp` over `target` when `check` accepts the file there; the errno of a failed
// rename, else 0. Where the file system cannot trade two names in one step, the check is made
// just before a plain rename.
int replace_checked(const std::string& temp, const std::string& target,
                    const std::function<void(const struct stat*)>& check, bool& keep_temp) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // The file that was at the target now has the temporary name.
    struct stat displaced {};
    const bool there = ::lstat(temp.c_str(), &displaced) == 0;
    try {
      check(there ? &displaced : nullptr);
    } catch (...) {
      // Should the trade back fail, the temporary name holds the other file: it stays.
      keep_temp =
          ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0;
      throw;
    }
    ::unlink(temp.c_str());
    return 0;
  }
  if (errno == ENOENT) {
    // Nothing at the target: the new file goes there unless a file arrives first.
    check(nullptr);
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return 0;
    if (errno != EEXIST) return errno;
    struct stat arrived {};
    if (::stat(target.c_str(), &arrived) == 0) check(&arrived);
    return ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  struct stat now {};
  check(::stat(target.c_str(), &now) == 0 ? &now : nullptr);
  return ::rename(temp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

}  // namespace

int DurableFile::finish(bool keep_open) {
  TOVLEX_CHECK(fd_ >= 0, "commit of a durable file that was committed or abandoned");
  flush_buffer();
  if (options_.sync) {
    if (int err = fsync_retrying(fd_)) fail("fsync", err);
  }
  int kept = -1;
  int err = 0;
  if (keep_open) {
    kept = std::exchange(fd_, -1);
  } else {
    err = injected(IoOp::Close);
    int rc = ::close(fd_);
    fd_ = -1;
    if (err == 0 && rc != 0 && errno != EINTR) err = errno;
    if (err != 0) {
      ::unlink(temp_.c_str());
      throw_io("close", target_, err);
    }
  }
  err = injected(IoOp::Rename);
  if (err == 0 && options_.check_displaced) {
    bool keep_temp = false;
    try {
      err = replace_checked(temp_, written_path_, options_.check_displaced, keep_temp);
    } catch (...) {
      if (kept >= 0) ::close(kept);
      if (!keep_temp) ::unlink(temp_.c_str());
      throw;
    }
  } else if (err == 0 && ::rename(temp_.c_str(), written_path_.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    if (kept >= 0) ::close(kept);
    ::unlink(temp_.c_str());
    throw_io("rename", target_, err);
  }
  if (options_.sync) fsync_parent_dir(written_path_);
  return kept;
}

void write_file_atomic(const std::string& target, std::string_view bytes,
                       DurableWriteOptions options) {
  DurableFile f = DurableFile::open(target, options);
  f.append(bytes);
  f.commit();
}

std::string read_file(const std::string& path) {
  check_path_has_no_nul(path);
  int fd = -1;
  for (;;) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer forever.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0 || errno != EINTR) break;
  }
  if (fd < 0) throw_io("open", path, errno);
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    // A FIFO, socket or device would be read without end, or not at all; a directory keeps
    // the read's own error.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      ::close(fd);
      throw EngineError::file_io(
          fmt::format("'{}' is not a regular file; refusing to read it", path),
          IoKind::InvalidData);
    }
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  char buf[64 * 1024];
  for (;;) {
    int err = injected(IoOp::Read);
    ssize_t n = err ? -1 : ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (!err) err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      throw_io("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void fsync_parent_dir(const std::string& path) noexcept {
  try {
    if (path.empty()) return;
    // A bare file name lives in the current directory, which then holds the entry to flush;
    // skipping it would let a freshly created file vanish after a crash.
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) parent = ".";
    if (injected(IoOp::DirFsync)) return;
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
  } catch (...) {
    // Path handling may allocate; durability is best effort here.
  }
}

void check_path_has_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    throw EngineError::file_io("file name contained an unexpected NUL byte", IoKind::InvalidInput);
}

int open_regular_file_for_read(const std::string& path) {
  check_path_has_no_nul(path);
  std::string reason;
  int err = 0;
  const int fd = open_regular_input(path, reason, &err);
  if (fd >= 0) return fd;
  if (err == 0 || err == EISDIR) {
    throw EngineError::file_io(
        fmt::format("graph file '{}' is not a regular file; refusing to read it", path),
        IoKind::InvalidData);
  }
  throw EngineError::file_io(fmt::format("opening '{}': {}", path, reason), io_kind_from_errno(err));
}

int open_regular_input(const std::string& path, std::string& reason, int* os_error) {
  const auto fail = [&](int err, std::string text) {
    if (os_error != nullptr) *os_error = err;
    reason = std::move(text);
    return -1;
  };
  if (path.find('\0') != std::string::npos)
    return fail(0, "file name contained an unexpected NUL byte");
  int fd = -1;
  do {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer forever.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno, std::strerror(errno));
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? EISDIR : 0);
  if (err != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err != 0 ? fail(err, std::strerror(err)) : fail(0, "not a regular file");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void remove_file_if_exists(const std::string& path) {
  check_path_has_no_nul(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw EngineError::io("removing", path, errno);
}

}  // namespace tovlex
