// The two guards of the retained-result store: a cache directory is used only when it is a real
// directory (not a symbolic link), owned by this user and closed to group and others; and a
// retained file is removed without following it into anything but a plain file.
//
// Every check is made on the entry itself, never on what a link points to. Directories are held
// open once checked (O_DIRECTORY|O_NOFOLLOW) and everything inside them is reached relative to
// that descriptor, so a path swapped after its check cannot redirect a later step.
#pragma once

#include <string>
#include <string_view>

namespace tovlex::cli {
class CliError;
}

namespace tovlex::cli::agent_response {

// `context` over the operating system's error `err`.
CliError os_error(std::string context, int err);
// A path as messages show it: ill-formed UTF-8 replaced.
std::string shown(std::string_view path);

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A directory that passed the guard, held open.
struct PrivateDir {
  UniqueFd fd;
  std::string path;
};

// Makes sure `path` is a private directory of this user: a missing one is created with its
// missing parents (0700); an existing one must be a directory (a symbolic link is not one),
// owned by the effective user and without group or other permission bits. Its permissions are
// never changed. Returns the directory held open.
PrivateDir ensure_private_cache_dir(const std::string& path);

// The same for the entry `name` inside the checked directory `parent`, created (0700) relative
// to the parent's descriptor when missing.
PrivateDir ensure_private_subdir(const PrivateDir& parent, std::string_view name);

// Removes one retained file: a regular file or a symbolic link is unlinked (the link itself,
// never its target); a missing path is an error; any other kind of entry stays and is refused
// with "refusing unknown cache object {path}".
void remove_retained_file(const std::string& path);
// The same for `name` inside the open directory `dir`.
void remove_retained_entry(const PrivateDir& dir, std::string_view name);

// `dir.path` joined with `name`, as shown in messages.
std::string child_path(const PrivateDir& dir, std::string_view name);

// The message of an entry that another user can reach.
std::string accessible_by_another_user(std::string_view path);

}  // namespace tovlex::cli::agent_response
