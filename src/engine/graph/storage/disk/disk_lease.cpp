#include "engine/graph/storage/disk/disk_lease.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <optional>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex {

namespace {

std::atomic<std::uint64_t> g_disk_working_counter{0};

// Appends the release line to the lock file of `dir` (never creating it, never through a link),
// unlocks and closes. Nothing here can fail the release: a lock file removed meanwhile only
// loses its line.
void disk_lease_close(int& fd, const std::string& dir) {
  if (fd < 0) return;
  const std::string lock_path = (std::filesystem::path(dir) / kDiskLeaseLockName).string();
  const int log = ::open(lock_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (log >= 0) {
    const std::string line =
        fmt::format("released={}\n", lock_owner_timestamp());
    (void)!::write(log, line.data(), line.size());
    ::close(log);
  }
  (void)::flock(fd, LOCK_UN);
  ::close(fd);
  fd = -1;
}

// Who holds the lock file open as `fd` (flocked elsewhere), from the "pid=" stamp its holder
// wrote: " (held by pid N)", " (held by this same process, pid N)", or nothing when the stamp
// cannot be read or names no process.
std::string disk_lease_holder(int fd) {
  char text[64] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 4 || std::string_view(text, 4) != "pid=") return {};
  std::string_view digits(text + 4, static_cast<std::size_t>(n) - 4);
  digits = digits.substr(0, digits.find('\n'));
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return {};
  if (pid == ::getpid()) return fmt::format(" (held by this same process, pid {})", pid);
  return fmt::format(" (held by pid {})", pid);
}

}  // namespace

namespace {

// disk_resolved_dir where the folder above `dir` exists and `dir` ends in a plain name that is no
// link (what nearly every path a caller names is): that folder resolved by realpath (one call
// per component) and the name joined to it, without asking about each folder once more as
// weakly_canonical does. None otherwise.
std::optional<std::string> resolved_below_existing_folder(const std::string& dir) {
  std::string_view text(dir);
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::string parent = slash == std::string_view::npos ? std::string(".")
                       : slash == 0                    ? std::string("/")
                                                       : std::string(text.substr(0, slash));
  char buf[PATH_MAX];
  if (::realpath(parent.c_str(), buf) == nullptr) return std::nullopt;
  std::string joined(buf);
  if (joined != "/") joined.push_back('/');
  joined.append(name);
  struct stat st {};
  if (::lstat(joined.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::nullopt;
  } else if (S_ISLNK(st.st_mode)) {
    return std::nullopt;
  }
  return joined;
}

}  // namespace

std::string disk_resolved_dir(const std::string& dir) {
  if (std::optional<std::string> fast = resolved_below_existing_folder(dir)) return *fast;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  // (Of a relative path none of which exists, weakly_canonical would keep it relative.)
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool same_disk_dir(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  const bool a_there = ::stat(a.c_str(), &sa) == 0;
  const bool b_there = ::stat(b.c_str(), &sb) == 0;
  if (a_there && b_there) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (a_there != b_there) return false;
  return disk_resolved_dir(a) == disk_resolved_dir(b);
}

std::uint64_t disk_next_working_number() { return g_disk_working_counter.fetch_add(1); }

namespace {

// The scratch directories of older versions, ".new-" and six characters of mkdtemp, carry no
// owner: one is abandoned when no other writer holds the directory (its writer held the lock for
// as long as it used it, and this process makes none).
bool is_ownerless_scratch_dir(std::string_view name) {
  constexpr std::string_view kPrefix = ".new-";
  if (!name.starts_with(kPrefix) || name.size() != kPrefix.size() + 6) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The process id of a working directory's name ".working-<pid>" or ".working-<pid>-<n>", of a
// new graph's own directory ".new-<pid>-<n>", or of a conversion's build directory
// ".converting-<pid>_<time>_<n>".
std::optional<pid_t> working_dir_owner(std::string_view name) {
  constexpr std::string_view kPrefix = ".working-";
  constexpr std::string_view kNewPrefix = ".new-";
  constexpr std::string_view kConvertingPrefix = ".converting-";
  const auto all_digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 19 &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  char separator = '-';
  if (name.starts_with(kPrefix)) {
    name.remove_prefix(kPrefix.size());
  } else if (name.starts_with(kNewPrefix)) {
    name.remove_prefix(kNewPrefix.size());
    if (name.find('-') == std::string_view::npos) return std::nullopt;
  } else if (name.starts_with(kConvertingPrefix)) {
    name.remove_prefix(kConvertingPrefix.size());
    separator = '_';
    const std::size_t first = name.find('_');
    const std::size_t second = first == std::string_view::npos ? first : name.find('_', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    // The time is a 128-bit count of nanoseconds: more digits than all_digits takes.
    const std::string_view time = name.substr(first + 1, second - first - 1);
    const bool time_digits = !time.empty() && std::all_of(time.begin(), time.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (!time_digits || !all_digits(name.substr(second + 1))) return std::nullopt;
    name = name.substr(0, first);
  } else {
    return std::nullopt;
  }
  const std::size_t dash = name.find(separator);
  const std::string_view pid_text = name.substr(0, dash);
  if (!all_digits(pid_text)) return std::nullopt;
  if (dash != std::string_view::npos && !all_digits(name.substr(dash + 1))) return std::nullopt;
  std::uint64_t pid = 0;
  std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Whether a writer other than this process holds the directory's lock. A process id is only
// asked about where it is known to be this system's: a holder whose id means nothing here (a
// process of another pid namespace sharing the files) must keep its working directory.
bool held_by_another_writer(const std::string& dir) {
  const std::string lock_path = (std::filesystem::path(dir) / kDiskLeaseLockName).string();
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;  // never written: nobody holds it
  bool other = false;
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    (void)::flock(fd, LOCK_UN);
  } else {
    // Held: by this process (through another open of the file) or by someone else.
    char text[64] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    const std::string own = fmt::format("pid={}\n", ::getpid());
    other = n <= 0 || std::string_view(text, static_cast<std::size_t>(n)).substr(0, own.size()) != own;
  }
  ::close(fd);
  return other;
}

}  // namespace

bool is_disk_writer_entry(std::string_view name) {
  return name == kDiskLeaseLockName || working_dir_owner(name).has_value() ||
         is_ownerless_scratch_dir(name);
}

bool is_disk_writer_folder(const std::string& parent, std::string_view name) {
  if (!working_dir_owner(name) && !is_ownerless_scratch_dir(name)) return false;
  const std::filesystem::path dir(parent);
  const auto lstat_mode = [](const std::filesystem::path& p) -> std::optional<mode_t> {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode;
  };
  const std::optional<mode_t> self = lstat_mode(dir / name);
  if (!self || !S_ISDIR(*self)) return false;
  for (const std::string_view marker : {kDiskLeaseLockName, std::string_view(kDiskCurrentFile),
                                        std::string_view(kDiskGraphMetaFile)}) {
    if (lstat_mode(dir / marker)) return true;
  }
  const std::optional<mode_t> segment = lstat_mode(dir / name / "seg_000");
  return segment && S_ISDIR(*segment);
}

bool is_disk_graph_folder(const std::string& dir) {
  if (holds_disk_graph(dir)) return true;
  const std::string lock_path = (std::filesystem::path(dir) / kDiskLeaseLockName).string();
  struct stat st {};
  if (::lstat(lock_path.c_str(), &st) != 0) return false;
  // A lock file alone is what a writer that ended leaves; a build in progress keeps its own
  // folder beside it.
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return false;
  bool building = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::optional<pid_t> owner = working_dir_owner(entry->d_name);
    if (!owner) continue;
    const bool alive = *owner == ::getpid() || ::kill(*owner, 0) == 0 || errno != ESRCH;
    if (alive && is_disk_writer_folder(dir, entry->d_name)) {
      building = true;
      break;
    }
  }
  ::closedir(listing);
  return building;
}

std::optional<std::string> disk_graph_folder_holding(const std::string& path, bool itself) {
  // Links in the part that exists lead where a write would go.
  const std::filesystem::path named = disk_resolved_dir(path);
  for (std::filesystem::path dir = itself ? named : named.parent_path(); !dir.empty();
       dir = dir.parent_path()) {
    if (is_disk_graph_folder(dir.string())) return dir.string();
    if (dir == dir.root_path()) break;
  }
  return std::nullopt;
}

void remove_stale_working_dirs(const std::string& dir) noexcept {
  try {
    // While another writer holds the directory, its working directories are its own business.
    if (held_by_another_writer(dir)) return;
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> stale;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(listing)) {
      if (!is_ownerless_scratch_dir(entry->d_name)) {
        const std::optional<pid_t> owner = working_dir_owner(entry->d_name);
        if (!owner || *owner == self) continue;
        // Alive, or not ours to ask about: its directory stays.
        if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
      }
      struct stat st {};
      if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode))
        continue;
      stale.push_back((std::filesystem::path(dir) / entry->d_name).string());
    }
    ::closedir(listing);
    for (const std::string& path : stale) {
      std::error_code ec;
      // Links inside are removed as links: nothing outside the directory is touched.
      std::filesystem::remove_all(path, ec);
    }
  } catch (...) {
  }
}

void refuse_inside_disk_graph(const std::string& path, bool itself) {
  const std::optional<std::string> graph = disk_graph_folder_holding(path, itself);
  if (!graph) return;
  if (same_disk_dir(*graph, path)) {
    throw EngineError::file_io(
        fmt::format("'{}' is the folder of a disk graph, where every name is the graph's own; "
                    "nothing but the graph is written there. Choose a new folder",
                    path),
        IoKind::InvalidData);
  }
  throw EngineError::file_io(
      fmt::format("'{}' lies inside the folder of the disk graph '{}', where every name is the "
                  "graph's own; writing there could leave the graph unable to open. Choose a "
                  "path outside '{}'",
                  path, *graph, *graph),
      IoKind::InvalidData);
}

namespace {

// A new disk graph is never made inside the folder of another (every name there is that
// graph's own, and its saves would be refused there), unless in one of that graph's own writer
// folders. A graph that is there already (made before this was refused) still opens.
void refuse_new_graph_inside_another(const std::string& dir) {
  if (holds_disk_graph(dir)) return;
  const std::optional<std::string> outer = disk_graph_folder_holding(dir, false);
  if (!outer) return;
  const std::filesystem::path inner = std::filesystem::path(disk_resolved_dir(dir))
                                          .lexically_relative(*outer);
  if (!inner.empty() && is_disk_writer_entry(inner.begin()->string())) return;
  refuse_inside_disk_graph(dir);
}

}  // namespace

DiskWriterLease::~DiskWriterLease() {
  std::lock_guard lock(mu);
  if (!owner.here()) {
    if (fd >= 0) ::close(fd);
    return;
  }
  disk_lease_close(fd, path);
}

std::shared_ptr<DiskWriterLease> DiskWriterRegistry::acquire(
    const std::shared_ptr<DiskWriterRegistry>& r, const std::string& dir) {
  std::lock_guard lock(r->mu);
  if (r->ended)
    throw EngineError::file_io("disk writer ownership has ended", IoKind::PermissionDenied);
  if (std::shared_ptr<DiskWriterLease> live = r->live.lock()) {
    std::lock_guard live_lock(live->mu);
    // A forked child shares the parent's lock but not its ownership.
    if (live->active && !live->owner.here())
      throw EngineError::file_io(forked_child_refusal(live->owner.pid()),
                                 IoKind::PermissionDenied);
    if (live->active && same_disk_dir(live->path, dir)) return live;
  }
  refuse_new_graph_inside_another(dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw EngineError::io("create directory", dir, ec.value());
  const std::string lock_path = (std::filesystem::path(dir) / kDiskLeaseLockName).string();
  // Never through a symbolic link: a planted link must not make the writer truncate and stamp
  // a file elsewhere.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw EngineError::io("open", lock_path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const std::string holder = disk_lease_holder(fd);
    ::close(fd);
    throw EngineError::file_io(fmt::format("disk graph {} already has an active writer: {}{}", dir,
                                           std::strerror(err), holder),
                               IoKind::WouldBlock);
  }
  const std::string stamp = fmt::format("pid={}\n", ::getpid());
  int rc;
  do rc = ::ftruncate(fd, 0);
  while (rc != 0 && errno == EINTR);
  if (rc != 0 || ::pwrite(fd, stamp.data(), stamp.size(), 0) != static_cast<ssize_t>(stamp.size()) ||
      ::fsync(fd) != 0) {
    const int err = errno;
    (void)::flock(fd, LOCK_UN);
    ::close(fd);
    throw EngineError::io("write", lock_path, err);
  }
  auto lease = std::make_shared<DiskWriterLease>();
  // Resolved now: a later chdir or another spelling of the directory still meets this lease.
  lease->path = disk_resolved_dir(dir);
  lease->fd = fd;
  r->live = lease;
  return lease;
}

void DiskWriterRegistry::end_ownership() {
  std::shared_ptr<DiskWriterLease> live;
  {
    std::lock_guard lock(mu);
    ended = true;
    live = this->live.lock();
  }
  if (!live) return;
  std::lock_guard lock(live->mu);
  if (!live->owner.here()) return;  // the parent's, in a forked child
  live->active = false;
  disk_lease_close(live->fd, live->path);
}

void DiskWriterRegistry::adopt(const std::shared_ptr<DiskWriterLease>& lease) {
  if (!lease) return;
  std::lock_guard lock(mu);
  live = lease;
}

DiskWorkingDir::~DiskWorkingDir() {
  std::error_code ec;
  if (!root.empty() && owner.here()) std::filesystem::remove_all(root, ec);
}

DiskCopyDir::DiskCopyDir(std::shared_ptr<DiskCopyDir> keep) {
  // mkdtemp: an unpredictable name, created private, so another local user can neither claim
  // the directory first nor read the copy's files.
  path = make_private_temp_dir("tovlex_copy_");
  if (keep) kept.push_back(std::move(keep));
}

DiskCopyDir::~DiskCopyDir() {
  std::error_code ec;
  if (!path.empty() && owner.here()) std::filesystem::remove_all(path, ec);
}

}  // namespace tovlex
