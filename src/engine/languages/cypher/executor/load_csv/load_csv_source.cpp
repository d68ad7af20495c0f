/*
 * Decides whether a LOAD CSV source text may be read and turns it into a LoadCsvSource.
 * load_csv_open_source sorts the text into path or URL first, by its characters alone, and touches
 * the file system only once the access kind allows it. Unrestricted access yields a canonical path
 * for the reader to open later, while an import directory yields a descriptor already opened
 * beneath it. Every refusal is thrown, so descriptors are held in owning objects that close them
 * on the way out.
 */
#include "engine/languages/cypher/executor/load_csv/load_csv_source.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

[[noreturn]] void refuse_source(std::string text) {
  throw EngineError::cypher_execution(std::move(text));
}

// Closes its descriptor when the scope ends, also when a refusal is thrown. release() hands the
// descriptor on and leaves -1, which the destructor skips.
class LoadCsvOwnedFd {
 public:
  explicit LoadCsvOwnedFd(int fd) noexcept : fd_(fd) {}
  ~LoadCsvOwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoadCsvOwnedFd(const LoadCsvOwnedFd&) = delete;
  LoadCsvOwnedFd& operator=(const LoadCsvOwnedFd&) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool load_csv_looks_like_url(std::string_view source) {
  const std::size_t colon = source.find(':');
  // A single letter before the colon is taken for a drive letter, so `C:\data.csv` remains a path.
  if (colon == std::string_view::npos || colon < 2) return false;
  const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_letter(source[0])) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = source[i];
    const bool ok = is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// An empty result means failure, with the reason in `error`; a successful result is absolute and
// so never empty. The path must exist, because realpath resolves every component.
std::string load_csv_realpath(const std::string& path, std::string& error) {
  // c_str() would end at the NUL, and a shorter path than the one given would be resolved.
  if (path.find('\0') != std::string::npos) {
    error = "the path contains a NUL byte";
    return {};
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    error = std::strerror(errno);
    return {};
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Whether `path` is `dir` itself or lies below it, comparing whole components.
bool load_csv_lies_under(std::string_view path, std::string_view dir) {
  // The root needs its own case: it already ends in a slash, so the component test below would
  // look for a second one and reject `/a.csv`.
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (path.size() < dir.size() || path.substr(0, dir.size()) != dir) return false;
  // The character after the prefix decides. With the directory `/data/in`, `/data/in/a.csv` is
  // below it, but `/data/input.csv` has a p there and is not.
  return path.size() == dir.size() || path[dir.size()] == '/';
}

// The path the open descriptor really names, from the kernel.
std::optional<std::string> load_csv_descriptor_path(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string out(PATH_MAX, '\0');
  const ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  // readlink adds no terminator and cuts long targets without an error, so a completely filled
  // buffer is treated as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= out.size()) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Opens `relative` beneath the directory descriptor. The kernel refuses any step (a "..", an
// absolute link, a link whose target leaves the directory) that would leave it. Kernels without
// openat2 get a plain open whose descriptor is then checked against the directory.
int load_csv_open_beneath(int dir_fd, const std::string& canonical_dir, const std::string& relative) {
  // Zeroed in full because the kernel rejects a nonzero mode when no file is being created.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // Only these two errors lead to the fallback: ENOSYS for a kernel without the call, EPERM for a
  // sandbox that filters it. Any other error is final, so a path refused for leaving the directory
  // is not tried again with the plain open.
  if (errno != ENOSYS && errno != EPERM) return -1;

  LoadCsvOwnedFd plain(::openat(dir_fd, relative.c_str(), static_cast<int>(how.flags)));
  if (plain.get() < 0) return -1;
  const std::optional<std::string> real = load_csv_descriptor_path(plain.get());
  // Compares the path of the file actually opened, after links were followed. The directory itself
  // is refused too, and the guard closes the descriptor on each of these returns.
  if (!real || !load_csv_lies_under(*real, canonical_dir) || *real == canonical_dir) return -1;
  return plain.release();
}

// Reduces the path to one relative to the import directory and opens it from there. Needs a
// non-empty path, which load_csv_open_source ensures, since front() is called on it.
LoadCsvSource load_csv_open_in_import_dir(const std::string& path, const std::string& configured) {
  std::string error;
  // The canonical form is needed for the comparisons below, as the kernel reports descriptor paths
  // with links resolved.
  const std::string dir = load_csv_realpath(configured, error);
  if (dir.empty()) {
    refuse_source(fmt::format("the configured LOAD CSV import directory {} is not readable: {}",
                              configured, error));
  }
  LoadCsvOwnedFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    refuse_source(fmt::format("the configured LOAD CSV import directory {} is not readable: {}",
                              configured, std::strerror(errno)));
  }
  // One answer for a file outside the directory, a missing file and anything that is not a
  // readable regular file, so a remote caller cannot learn what exists outside it.
  const auto outside = [&]() {
    refuse_source(fmt::format(
        "LOAD CSV is restricted to {} on this server, and {} is not a readable file inside it. "
        "Move the file into the import directory.",
        dir, path));
  };
  if (path.find('\0') != std::string::npos) outside();

  std::string relative;
  if (path.front() == '/') {
    std::string_view rest;
    // An absolute path may use either spelling of the directory. If `/srv/csv` is configured and
    // links to `/mnt/a`, both `/srv/csv/x.csv` and `/mnt/a/x.csv` come down to `x.csv`.
    if (load_csv_lies_under(path, dir)) {
      rest = std::string_view(path).substr(dir == "/" ? 1 : dir.size());
    } else if (configured.front() == '/' && load_csv_lies_under(path, configured)) {
      rest = std::string_view(path).substr(configured.size());
    } else {
      outside();
    }
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // The leading slashes are gone by now; with one left the path would be absolute, and the open
    // beneath the directory would refuse it.
    relative = std::string(rest);
  } else {
    // Taken from the import directory, not from the process's working directory. Any ".." in it is
    // left for the open to judge.
    relative = path;
  }
  // Empty when the path named the import directory itself.
  if (relative.empty()) outside();

  LoadCsvOwnedFd file(load_csv_open_beneath(dir_fd.get(), dir, relative));
  if (file.get() < 0) outside();
  struct stat st {};
  // Opening a directory for reading succeeds, so the file type has to be checked separately.
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) outside();
  // Regular files never block; the reader wants ordinary blocking reads all the same.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string shown = load_csv_descriptor_path(file.get()).value_or(dir + "/" + relative);
  return LoadCsvSource(std::move(shown), file.release());
}

}  // namespace

LoadCsvSource::~LoadCsvSource() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from source is left with -1, so only one of the two destructors closes the descriptor.
LoadCsvSource::LoadCsvSource(LoadCsvSource&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

int LoadCsvSource::release_fd() noexcept { return std::exchange(fd_, -1); }

std::optional<std::string> strip_prefix_ignore_ascii_case(std::string_view text,
                                                          std::string_view prefix) {
  if (text.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return std::nullopt;
  }
  return std::string(text.substr(prefix.size()));
}

std::string canonical_load_path(const std::string& path) {
  std::string error;
  std::string out = load_csv_realpath(path, error);
  if (out.empty()) refuse_source(fmt::format("LOAD CSV cannot open {}: {}", path, error));
  return out;
}

std::string load_csv_disabled_message() {
  return "LOAD CSV is not enabled for this connection. Reading local files is a capability the "
         "caller must be granted: it is on by default for in-process use (the Python API, the "
         "native library interface, the command line) and off by default for remote callers, so "
         "that a remote client cannot read arbitrary files on the server. The operator can start "
         "the server with its CSV-import option naming a directory to allow imports from that "
         "directory, or the client can load the file itself and pass the rows in as a parameter.";
}

LoadCsvSource load_csv_open_source(std::string_view source_text, const LoadCsvAccess& access) {
  const std::string source(source_text);
  std::string path;
  // Tested before the general URL check, which would also catch these but with a less helpful
  // message.
  if (strip_prefix_ignore_ascii_case(source, "http://") ||
      strip_prefix_ignore_ascii_case(source, "https://")) {
    refuse_source(fmt::format(
        "LOAD CSV cannot read over HTTP(S): {}. The tovlex engine is deliberately network-free "
        "— it carries no HTTP client, so there is nothing to fetch with. Download the file first "
        "and load it with `LOAD CSV FROM 'file:///path/to/file.csv'`, or fetch and parse it in "
        "your own code (for example pandas `read_csv(url)`) and pass the rows in as a parameter.",
        source));
  }
  if (std::optional<std::string> rest = strip_prefix_ignore_ascii_case(source, "file://")) {
    if (rest->empty() || rest->front() != '/') {
      refuse_source(fmt::format(
          "LOAD CSV does not support host-qualified file URLs: {}. Use a local path — "
          "`file:///absolute/path.csv` (three slashes) or a plain relative path.",
          source));
    }
    path = std::move(*rest);
  } else if (load_csv_looks_like_url(source)) {
    const std::string scheme = source.substr(0, source.find(':'));
    refuse_source(fmt::format(
        "LOAD CSV does not support the `{}:` URL scheme: {}. Supported sources are `file://` "
        "URLs and plain local filesystem paths.",
        scheme, source));
  } else {
    path = source;
  }
  if (path.empty()) refuse_source("LOAD CSV FROM was given an empty path");

  switch (access.kind) {
    case LoadCsvAccess::Kind::Disabled:
      refuse_source(load_csv_disabled_message());
    case LoadCsvAccess::Kind::Unrestricted:
      // -1 tells load_csv_open_reader to open the path itself, and to check there that it is a
      // regular file.
      return LoadCsvSource(canonical_load_path(path), -1);
    case LoadCsvAccess::Kind::ImportDirectory:
      return load_csv_open_in_import_dir(path, access.import_directory);
  }
  // Reached only if `kind` holds a value outside the enumerators, which is then treated as
  // disabled.
  refuse_source(load_csv_disabled_message());
}

}  // namespace tovlex::cypher
