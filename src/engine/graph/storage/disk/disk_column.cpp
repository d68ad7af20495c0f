/*
 * Does the file work behind the array-opening templates: it finds and measures array files,
 * unpacks a compressed one into a scratch copy ready for mapping, and resizes a file once its
 * array has moved into memory. Failed system calls surface as EngineError built from errno, except
 * in file_exists, which answers false for any stat failure. The byte count returned with a copy
 * lets open_counted derive its element count, while open_known relies on the count it was given.
 */
#include "engine/graph/storage/disk/disk_column.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/temp_dir.h"
#include "engine/util/utf8.h"
#include "engine/util/zstd_frame.h"

namespace tovlex::disk_column::detail {

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw EngineError::io("reading the size of", path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

std::pair<std::string, std::uint64_t> decompress_to_scratch(const std::string& zst,
                                                            const std::string& scratch) {
  namespace fs = std::filesystem;
  // Private: the copy is mapped by the graph, so nobody else may plant or swap it.
  create_private_dirs(scratch);
  const std::string stored = read_file(zst);
  std::vector<std::uint8_t> raw;
  try {
    raw = zstd_decompress_all(
        {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()}, UINT64_MAX);
  } catch (const ZstdFrameError& e) {
    throw EngineError::file_io(e.what(), IoKind::InvalidData);
  }
  // Each trailing .zst is dropped, so edges.bin.zst gives edges.bin. Sources with equal file names
  // share one copy path in a scratch directory, and the later rename wins.
  std::string name = fs::path(zst).filename().string();
  while (name.ends_with(".zst")) name.resize(name.size() - 4);
  if (name.empty() || !is_valid_utf8(name)) name = "data";
  const std::string copy = (fs::path(scratch) / name).string();
  // Written under a fresh name and renamed over the copy: a mapping of an earlier copy keeps
  // its file, and a link planted under the copy's name is replaced, never followed.
  std::string temp = copy + ".XXXXXX";
  // mkstemp fills in the X's inside temp itself, so the rename and unlink below see the real name.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw EngineError::io("creating", temp, errno);
  std::size_t done = 0;
  int err = 0;
  // A write may take only part: with 10 bytes and 4 accepted, the next starts at offset 4 for 6.
  while (done < raw.size()) {
    const ssize_t n = ::write(fd, raw.data() + done, raw.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero return sets no errno, so EIO stands in and the loop cannot spin.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err == 0 && ::rename(temp.c_str(), copy.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    throw EngineError::io("writing", copy, err);
  }
  return {copy, raw.size()};
}

void missing_array(const std::string& base, std::uint64_t n) {
  throw EngineError::file_io(
      fmt::format("{}.bin is missing (no {}.bin.zst either) but the graph's metadata counts {} "
                  "elements in it",
                  base, base, n),
      IoKind::InvalidData);
}

void set_file_len(const std::string& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw EngineError::io("opening", path, errno);
  while (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    if (errno == EINTR) continue;
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw EngineError::io("resizing", path, err);
  }
  ::close(fd);
}

}  // namespace tovlex::disk_column::detail
