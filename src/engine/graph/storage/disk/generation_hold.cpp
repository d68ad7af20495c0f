#include "engine/graph/storage/disk/generation_hold.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRetiredPrefix = ".retired-";

std::atomic<std::uint64_t> g_retired_counter{0};

// A file descriptor closed when the holder goes.
struct HoldFd {
  int fd = -1;
  HoldFd() = default;
  explicit HoldFd(int f) : fd(f) {}
  HoldFd(const HoldFd&) = delete;
  HoldFd& operator=(const HoldFd&) = delete;
  ~HoldFd() {
    if (fd >= 0) ::close(fd);
  }
  int take() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

bool hold_same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// flock, retried while interrupted; 0 or the errno.
int hold_flock(int fd, int op) {
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Whether `fd` is still the file `name` of the directory `dir_fd` (not followed when a link).
bool hold_still_named(int dir_fd, const char* name, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return ::fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &by_fd) == 0 && hold_same_file(by_name, by_fd);
}

enum class HoldOutcome { Held, Gone, Busy, Unheld };

// Takes the shared flock of the generation directory `gen`; `out` receives the lock file.
HoldOutcome hold_generation_dir(const std::string& gen, int& out) {
  HoldFd dir(::open(gen.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    if (errno == ENOENT) return HoldOutcome::Gone;
    throw EngineError::io("opening", gen, errno);
  }
  HoldFd lock(::openat(dir.fd, kGenerationReadersLock, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (lock.fd < 0 && errno == ENOENT)
    lock.fd = ::openat(dir.fd, kGenerationReadersLock,
                       O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock.fd < 0) {
    // Removed meanwhile: the directory is empty or on its way out.
    if (errno == ENOENT) return HoldOutcome::Gone;
    // Neither there nor ours to create (a directory this process cannot write), or not a
    // plain file: the generation is read without a hold.
    return HoldOutcome::Unheld;
  }
  if (const int err = hold_flock(lock.fd, LOCK_SH | LOCK_NB)) {
    if (err == EWOULDBLOCK) return HoldOutcome::Busy;
    return HoldOutcome::Unheld;  // a file system without flock
  }
  // A sweep may have retired the generation between the open and the lock.
  struct stat by_path {};
  struct stat by_fd {};
  if (::stat(gen.c_str(), &by_path) != 0 || ::fstat(dir.fd, &by_fd) != 0 ||
      !hold_same_file(by_path, by_fd) || !hold_still_named(dir.fd, kGenerationReadersLock, lock.fd))
    return HoldOutcome::Gone;
  out = lock.take();
  return HoldOutcome::Held;
}

// Removes the entry `name` of the directory `parent` with everything below it, never following
// a link; an entry that vanishes meanwhile is no failure. 0 or the errno of the first failure,
// with the path it concerns in `where`.
int sweep_remove_tree(int parent, const std::string& name, const std::string& path,
                      std::string& where) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) {
        where = path;
        return errno;
      }
      return 0;
    }
    where = path;
    return errno;
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(fd);
    where = path;
    return err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view n(e->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int first = 0;
  if (errno != 0) {
    first = errno;
    where = path;
  }
  const int dfd = ::dirfd(listing);
  for (const std::string& n : names) {
    const std::string child = (fs::path(path) / n).string();
    struct stat st {};
    if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && first == 0) {
        first = errno;
        where = child;
      }
      continue;
    }
    int err = 0;
    std::string at;
    if (S_ISDIR(st.st_mode)) {
      err = sweep_remove_tree(dfd, n, child, at);
    } else if (::unlinkat(dfd, n.c_str(), 0) != 0 && errno != ENOENT) {
      err = errno;
      at = child;
    }
    if (err != 0 && first == 0) {
      first = err;
      where = at;
    }
  }
  ::closedir(listing);
  if (first != 0) return first;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    where = path;
    return errno;
  }
  return 0;
}

struct SweepEntries {
  std::vector<std::pair<std::uint64_t, std::string>> generations;
  std::vector<std::string> retired;
};

// The directories (links skipped) of the generations directory that are generations or
// retired trees.
std::optional<SweepEntries> sweep_list(int gens_fd) {
  const int fd = ::dup(gens_fd);
  if (fd < 0) return std::nullopt;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  ::rewinddir(listing);
  SweepEntries out;
  while (const dirent* e = ::readdir(listing)) {
    const std::string name(e->d_name);
    const bool retired = name.starts_with(kRetiredPrefix);
    std::optional<std::uint64_t> number;
    if (!retired && name.starts_with("gen_")) {
      try {
        number = parse_generation_name(name);
      } catch (const EngineError&) {
      }
    }
    if (!retired && !number) continue;
    struct stat st {};
    if (::fstatat(gens_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
      continue;
    if (retired) {
      out.retired.push_back(name);
    } else {
      out.generations.emplace_back(*number, name);
    }
  }
  ::closedir(listing);
  std::sort(out.generations.begin(), out.generations.end());
  return out;
}

// Retires the generation `name` when nobody holds it: the name of its retired tree, none when
// it is held or already gone; a failure is added to `failures`.
std::optional<std::string> sweep_retire(int gens_fd, const std::string& gens,
                                        const std::string& name,
                                        std::vector<std::string>& failures) {
  const std::string path = (fs::path(gens) / name).string();
  const auto fail = [&](std::string_view what, int err) {
    failures.push_back(fmt::format("could not remove superseded disk graph generation '{}': {}: {}",
                                   path, what, std::strerror(err)));
    return std::nullopt;
  };
  HoldFd dir(::openat(gens_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail("opening it", errno);
  }
  HoldFd lock(::openat(dir.fd, kGenerationReadersLock, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                       0644));
  if (lock.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail("opening its readers' lock", errno);
  }
  if (const int err = hold_flock(lock.fd, LOCK_EX | LOCK_NB)) {
    if (err == EWOULDBLOCK) return std::nullopt;  // a reader holds it
    return fail("locking its readers' lock", err);
  }
  // Another sweep may have retired it between the open and the lock.
  if (!hold_still_named(gens_fd, name.c_str(), dir.fd) ||
      !hold_still_named(dir.fd, kGenerationReadersLock, lock.fd))
    return std::nullopt;
  const std::string retired = fmt::format("{}{}-{}-{}", kRetiredPrefix, name, ::getpid(),
                                          g_retired_counter.fetch_add(1));
  if (::renameat(gens_fd, name.c_str(), gens_fd, retired.c_str()) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail("renaming it", errno);
  }
  return retired;
}

}  // namespace

void GenerationHold::release() noexcept {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

bool GenerationHold::held() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

HeldGeneration hold_current_generation(const std::string& root) {
  // A generation that vanishes is met again through CURRENT; one a sweep has locked is given a
  // moment (the lock lasts one rename). Either repeats only while saves race the open.
  constexpr int kAttempts = 2000;
  for (int attempt = 0;; ++attempt) {
    HeldGeneration out;
    out.resolved = resolve_current_generation(root);
    if (!out.resolved.generational) return out;
    int fd = -1;
    const HoldOutcome outcome = hold_generation_dir(out.resolved.data_dir, fd);
    if (outcome == HoldOutcome::Held)
      out.hold = std::make_shared<GenerationHold>(out.resolved.data_dir, fd);
    if (outcome == HoldOutcome::Held || outcome == HoldOutcome::Unheld) return out;
    if (attempt + 1 >= kAttempts)
      throw EngineError::file_io(
          fmt::format("disk graph '{}': the generation CURRENT names was removed each time it "
                      "was opened ({} attempts)",
                      root, kAttempts),
          IoKind::Other);
    if (outcome == HoldOutcome::Busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<std::string> sweep_superseded_generations(const std::string& root) {
  std::vector<std::string> failures;
  const std::string gens = (fs::path(root) / kDiskGenerationsDir).string();
  HoldFd gens_fd(::open(gens.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (gens_fd.fd < 0) return failures;
  // Removing needs write access; without it the directory is someone else's to tidy.
  if (::faccessat(AT_FDCWD, gens.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return failures;
  std::uint64_t current = 0;
  try {
    const ResolvedGraphDir resolved = resolve_current_generation(root);
    if (!resolved.generational) return failures;
    current = resolved.number;
  } catch (const std::exception&) {
    return failures;
  }
  const std::optional<SweepEntries> entries = sweep_list(gens_fd.fd);
  if (!entries) {
    failures.push_back(fmt::format("could not list the disk graph generations in '{}': {}", gens,
                                   std::strerror(errno)));
    return failures;
  }
  std::vector<std::string> retired = entries->retired;
  // The newest generation below the current one stays (see the header).
  std::optional<std::uint64_t> previous;
  for (const auto& [number, name] : entries->generations)
    if (number < current) previous = number;
  for (const auto& [number, name] : entries->generations) {
    if (number >= current || number == previous) continue;
    if (auto r = sweep_retire(gens_fd.fd, gens, name, failures)) retired.push_back(std::move(*r));
  }
  for (const std::string& name : retired) {
    std::string where;
    if (const int err = sweep_remove_tree(gens_fd.fd, name, (fs::path(gens) / name).string(),
                                          where))
      failures.push_back(fmt::format("could not remove retired disk graph generation '{}': {}",
                                     where, std::strerror(err)));
  }
  return failures;
}

DiskGenerationsReport list_disk_generations(const std::string& root) {
  DiskGenerationsReport out;
  const fs::path gens = fs::path(root) / kDiskGenerationsDir;
  std::optional<std::uint64_t> current;
  try {
    const ResolvedGraphDir resolved = resolve_current_generation(root);
    if (resolved.generational) current = resolved.number;
  } catch (const std::exception&) {
  }
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(gens, ec))) return out;
  std::set<std::pair<std::uint64_t, std::uint64_t>> counted;  // (device, inode)
  for (fs::directory_iterator it(gens, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code st_ec;
    if (!fs::is_directory(it->symlink_status(st_ec)) || st_ec) continue;
    DiskGenerationInfo info;
    info.name = it->path().filename().string();
    try {
      info.number = parse_generation_name(info.name);
    } catch (const EngineError&) {
      continue;
    }
    info.current = current == info.number;
    std::error_code walk_ec;
    for (fs::recursive_directory_iterator f(it->path(), walk_ec), fend; !walk_ec && f != fend;
         f.increment(walk_ec)) {
      struct stat st {};
      if (::lstat(f->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      info.bytes += size;
      if (counted.emplace(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino))
              .second)
        out.total_bytes += size;
    }
    out.generations.push_back(std::move(info));
  }
  std::sort(out.generations.begin(), out.generations.end(),
            [](const DiskGenerationInfo& a, const DiskGenerationInfo& b) {
              return a.number < b.number;
            });
  return out;
}

}  // namespace tovlex
