#include "engine/io/file/loaded_file_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "engine/io/file/portable/portable_format.h"
#include "engine/io/file/fd_read.h"
#include "engine/util/error.h"

namespace tovlex::graph_file {

namespace {

// A head longer than this is no head a save wrote; it is not compared.
constexpr std::uint64_t kHeadLimit = 64 * 1024 * 1024;


// The header and metadata head of the file at `path`, as stored; none when the file is too short
// to have them or declares a head no save writes.
std::optional<std::vector<std::uint8_t>> read_head(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw EngineError::io("opening", path, errno);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::vector<std::uint8_t> bytes(kHeaderBytes);
  constexpr const char* kAction = "reading the header of";
  if (read_up_to(fd, bytes.data(), bytes.size(), path, kAction) != kHeaderBytes) return std::nullopt;
  const std::uint32_t length = std::uint32_t{bytes[9]} | std::uint32_t{bytes[10]} << 8 |
                               std::uint32_t{bytes[11]} << 16 | std::uint32_t{bytes[12]} << 24;
  if (length > kHeadLimit) return std::nullopt;
  bytes.resize(kHeaderBytes + length);
  if (read_up_to(fd, bytes.data() + kHeaderBytes, length, path, kAction) != length) return std::nullopt;
  return bytes;
}

}  // namespace

LoadedFileState loaded_file_state(const std::string& path) {
  LoadedFileState state{graph_path_fingerprint(path), std::nullopt};
  if (std::holds_alternative<FileStamp>(state.fingerprint)) state.head = read_head(path);
  return state;
}

bool still_holds(const std::string& path, const LoadedFileState& state) {
  const GraphFingerprint now = graph_path_fingerprint(path);
  if (now == state.fingerprint) return true;
  if (!state.head || !std::holds_alternative<FileStamp>(now)) return false;
  const std::optional<std::vector<std::uint8_t>> head = read_head(path);
  return head && *head == *state.head;
}

}  // namespace tovlex::graph_file
