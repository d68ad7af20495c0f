#include "engine/graph/storage/disk/disk_column.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/util/durable_file.h"
#include "engine/util/error.h"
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
  std::error_code ec;
  fs::create_directories(scratch, ec);
  if (ec) throw EngineError::io("creating the directory", scratch, ec.value());
  const std::string stored = read_file(zst);
  std::vector<std::uint8_t> raw;
  try {
    raw = zstd_decompress_all(
        {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()}, UINT64_MAX);
  } catch (const ZstdFrameError& e) {
    throw EngineError::file_io(e.what(), IoKind::InvalidData);
  }
  std::string name = fs::path(zst).filename().string();
  while (name.ends_with(".zst")) name.resize(name.size() - 4);
  if (name.empty()) name = "data";
  const std::string copy = (fs::path(scratch) / name).string();
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw EngineError::io("creating", copy, errno);
  std::size_t done = 0;
  while (done < raw.size()) {
    const ssize_t n = ::write(fd, raw.data() + done, raw.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw EngineError::io("writing", copy, err);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {copy, raw.size()};
}

void set_file_len(const std::string& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw EngineError::io("opening", path, errno);
  while (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    throw EngineError::io("resizing", path, err);
  }
  ::close(fd);
}

}  // namespace tovlex::disk_column::detail
