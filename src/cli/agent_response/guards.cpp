#include "cli/agent_response/guards.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "cli/arg_parser.h"
#include "cli/dispatch.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"

namespace tovlex::cli::agent_response {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

CliError os_error(std::string context, int err) {
  return CliError(std::move(context), std::system_error(err, std::generic_category()));
}

std::string shown(std::string_view path) { return lossy_utf8(path); }

namespace {

// The checks of a directory entry, on metadata read without following a link.
void check_private_dir(const struct stat& st, std::string_view path) {
  if (!S_ISDIR(st.st_mode)) {
    throw CliError(fmt::format("refusing unsafe cache directory {}", shown(path)));
  }
  if ((st.st_mode & 0077) != 0) throw CliError(accessible_by_another_user(path));
  // A private directory of somebody else (made in a shared place such as /tmp before this
  // user got there) would let its owner read and plant records.
  if (st.st_uid != ::geteuid()) {
    throw CliError(fmt::format("cache path is owned by another user: {}", shown(path)));
  }
}

// Opens a checked directory and checks it again through the descriptor: the entry may have
// been replaced between the first look and the open.
PrivateDir open_checked_dir(int at, const char* name, const std::string& path) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A link or a non-directory put in place since the first look.
    if (err == ELOOP || err == ENOTDIR) {
      throw CliError(fmt::format("refusing unsafe cache directory {}", shown(path)));
    }
    throw os_error(fmt::format("open cache directory {}", shown(path)), err);
  }
  PrivateDir dir{UniqueFd(fd), path};
  struct stat st{};
  if (::fstat(fd, &st) != 0) throw os_error(fmt::format("inspect {}", shown(path)), errno);
  check_private_dir(st, path);
  return dir;
}

}  // namespace

std::string accessible_by_another_user(std::string_view path) {
  return fmt::format("cache path is accessible by another user: {}", shown(path));
}

std::string child_path(const PrivateDir& dir, std::string_view name) {
  std::string out = dir.path;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

PrivateDir ensure_private_cache_dir(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) throw os_error(fmt::format("inspect {}", shown(path)), err);
    try {
      create_private_dirs(path);
    } catch (const EngineError& e) {
      throw CliError(e.display());
    }
    if (::lstat(path.c_str(), &st) != 0) {
      throw os_error(fmt::format("inspect {}", shown(path)), errno);
    }
  }
  check_private_dir(st, path);
  return open_checked_dir(AT_FDCWD, path.c_str(), path);
}

PrivateDir ensure_private_subdir(const PrivateDir& parent, std::string_view name) {
  const std::string path = child_path(parent, name);
  const std::string leaf(name);
  struct stat st{};
  if (::fstatat(parent.fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err != ENOENT) throw os_error(fmt::format("inspect {}", shown(path)), err);
    // Another process may create it at the same moment; that is as good.
    if (::mkdirat(parent.fd.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST) {
      throw os_error(fmt::format("create directory {}", shown(path)), errno);
    }
    if (::fstatat(parent.fd.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw os_error(fmt::format("inspect {}", shown(path)), errno);
    }
  }
  check_private_dir(st, path);
  return open_checked_dir(parent.fd.get(), leaf.c_str(), path);
}

namespace {

void remove_at(int dirfd, const std::string& name, const std::string& path) {
  struct stat st{};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw os_error(fmt::format("inspect {}", shown(path)), errno);
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    throw CliError(fmt::format("refusing unknown cache object {}", shown(path)));
  }
  // unlinkat never follows a link: the link goes, its target stays.
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
    throw os_error(fmt::format("remove {}", shown(path)), errno);
  }
}

}  // namespace

void remove_retained_entry(const PrivateDir& dir, std::string_view name) {
  remove_at(dir.fd.get(), std::string(name), child_path(dir, name));
}

void remove_retained_file(const std::string& path) {
  // The parent is held open so that the test and the unlink see the same directory.
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_error(fmt::format("inspect {}", shown(path)), errno);
  const UniqueFd held(fd);
  remove_at(fd, leaf, path);
}

}  // namespace tovlex::cli::agent_response
