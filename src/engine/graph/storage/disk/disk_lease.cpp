#include "engine/graph/storage/disk/disk_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "engine/datatypes/format.h"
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
  const std::string lock_path = (std::filesystem::path(dir) / ".tovlex.lock").string();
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

bool disk_lease_same_path(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

}  // namespace

std::uint64_t disk_next_working_number() { return g_disk_working_counter.fetch_add(1); }

DiskWriterLease::~DiskWriterLease() {
  std::lock_guard lock(mu);
  disk_lease_close(fd, path);
}

std::shared_ptr<DiskWriterLease> DiskWriterRegistry::acquire(
    const std::shared_ptr<DiskWriterRegistry>& r, const std::string& dir) {
  std::lock_guard lock(r->mu);
  if (r->ended)
    throw EngineError::file_io("disk writer ownership has ended", IoKind::PermissionDenied);
  if (std::shared_ptr<DiskWriterLease> live = r->live.lock()) {
    std::lock_guard live_lock(live->mu);
    if (live->active && disk_lease_same_path(live->path, dir)) return live;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw EngineError::io("create directory", dir, ec.value());
  const std::string lock_path = (std::filesystem::path(dir) / ".tovlex.lock").string();
  // Never through a symbolic link: a planted link must not make the writer truncate and stamp
  // a file elsewhere.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw EngineError::io("open", lock_path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    throw EngineError::file_io(
        fmt::format("disk graph {} already has an active writer: {}", dir, std::strerror(err)),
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
  lease->path = dir;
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
  live->active = false;
  disk_lease_close(live->fd, live->path);
}

DiskWorkingDir::~DiskWorkingDir() {
  std::error_code ec;
  if (!root.empty()) std::filesystem::remove_all(root, ec);
}

DiskCopyDir::DiskCopyDir(std::shared_ptr<DiskCopyDir> keep) {
  // mkdtemp: an unpredictable name, created private, so another local user can neither claim
  // the directory first nor read the copy's files.
  path = make_private_temp_dir("tovlex_copy_");
  if (keep) kept.push_back(std::move(keep));
}

DiskCopyDir::~DiskCopyDir() {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove_all(path, ec);
}

}  // namespace tovlex
