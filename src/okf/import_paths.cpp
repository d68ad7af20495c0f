/*
 * Turns what the file system reports during an import into EngineError exceptions, so callers
 * handle no error codes. A caller asks first whether the path is a directory, then either lists it
 * or treats the path as one file, and reads each file through the same reader.
 */
#include "okf/import_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/graph/storage/disk/markdown_listing.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "okf/frontmatter.h"

namespace tovlex::okf {

bool import_path_is_directory(const std::string& path) {
  // stat reads a C string, so a NUL inside the path would cut it short and another path would be
  // examined.
  check_path_has_no_nul(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, because building the message could overwrite errno.
    const int err = errno;
    // Only a path that is not there is "not found"; a permission problem or a loop of links is
    // reported as what it is.
    if (err == ENOENT || err == ENOTDIR) throw EngineError::file_not_found(path);
    throw EngineError::file_io(fmt::format("reading '{}': {}", path, std::strerror(err)),
                               io_kind_from_errno(err));
  }
  return S_ISDIR(st.st_mode);
}

std::vector<std::string> sorted_markdown_files(const std::string& dir) {
  MarkdownListing listing(dir);
  if (!listing.is_open()) {
    const int err = errno;
    throw EngineError::file_io(fmt::format("reading directory '{}': {}", dir, std::strerror(err)),
                               io_kind_from_errno(err));
  }
  std::vector<std::string> paths;
  while (std::optional<std::string> path = markdown_files_next(listing)) {
    paths.push_back(std::move(*path));
  }
  // std::unique removes only neighbouring repeats, so the sort has to come first.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::string read_import_file(const std::string& path) {
  auto read = read_utf8_file(path);
  if (auto* failure = std::get_if<Failure>(&read)) {
    throw EngineError::file_io(fmt::format("reading '{}': {}", path, failure->message));
  }
  return std::move(std::get<std::string>(read));
}

}  // namespace tovlex::okf
