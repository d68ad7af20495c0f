#include "engine/io/file/loaded_file_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/io/file/portable/portable_format.h"
#include "engine/io/file/fd_read.h"
#include "engine/io/file/wal_sidecar_checks.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"

namespace tovlex::graph_file {

namespace {

// A head longer than this is no head a save wrote; it is not compared.
constexpr std::uint64_t kHeadLimit = 64 * 1024 * 1024;


// A head compared for its contents: the checkpoint identities are blanked, so that a file
// rewritten with the very contents it had (by a writer of another line of history) compares
// equal. Which state a file holds is decided by those identities apart (see state_history.h).
void blank_identities(std::vector<std::uint8_t>& bytes) {
  constexpr std::string_view kKeys[] = {"\"checkpoint_id\":\"", "\"checkpoint_parent\":\""};
  constexpr std::size_t kDigits = 32;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::string_view key : kKeys) {
    const std::size_t at = text.find(key, kHeaderBytes);
    if (at == std::string_view::npos || at + key.size() + kDigits > bytes.size()) continue;
    for (std::size_t i = 0; i < kDigits; ++i) bytes[at + key.size() + i] = '0';
  }
}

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
  blank_identities(bytes);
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

bool holds_checkpoint_at(const std::string& path, const DirGraph& graph) noexcept {
  const std::optional<StateId> id = checkpoint_mark_at(path).id;
  return id && graph.history.holds(*id);
}

EngineError changed_since_refusal(const std::string& path, bool directory) {
  return EngineError::file_io(
      fmt::format("refusing to overwrite {0}: it changed since this graph last read or wrote it "
                  "(another handle or process saved it meanwhile), and this save would lose what "
                  "was written there. To keep both, save this graph to another path "
                  "(save('{1}')), or load {0} again and repeat these changes on what it holds "
                  "now.",
                  path, directory ? "other_dir" : "other.tvx"),
      IoKind::WouldBlock);
}

bool is_changed_since_refusal(const EngineError& e) {
  return e.kind() == ErrorKind::FileIo && e.io_kind() == IoKind::WouldBlock &&
         e.message().starts_with("refusing to overwrite ") &&
         e.message().find(": it changed since this graph last read or wrote it") !=
             std::string::npos;
}

KnownGraphFiles::KnownGraphFiles(const KnownGraphFiles& other) {
  std::lock_guard lock(other.mu_);
  files_ = other.files_;
}

std::string KnownGraphFiles::key_of(const std::string& path) {
  try {
    return checkpoint_path(follow_links(path));
  } catch (const EngineError&) {
    return path;  // a path that cannot be resolved is known by its own words
  }
}

void KnownGraphFiles::note_read(const std::string& path, LoadedFileState state) {
  std::string key = key_of(path);
  std::lock_guard lock(mu_);
  files_.insert_or_assign(std::move(key), std::move(state));
}

void KnownGraphFiles::note_written(const std::string& path) noexcept {
  try {
    std::string key = key_of(path);
    std::optional<LoadedFileState> now;
    try {
      now = loaded_file_state(path);
    } catch (const EngineError&) {
    }
    std::lock_guard lock(mu_);
    if (now) {
      files_.insert_or_assign(std::move(key), std::move(*now));
    } else {
      files_.erase(key);
    }
  } catch (...) {
    // Out of memory while noting: the write stands, only its record is missing.
  }
}

void KnownGraphFiles::check_unchanged(const std::string& path) const {
  const std::string key = key_of(path);
  std::optional<LoadedFileState> known;
  {
    std::lock_guard lock(mu_);
    if (const auto found = files_.find(key); found != files_.end()) {
      known = found->second;
    } else if (struct stat st {};
               ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
      // Another name (a hard link) of a file this graph read or wrote is that file: what it
      // held then is the record, found by the file's identity. (A file of one name that merely
      // reuses the number of a file long replaced is no such name.)
      for (const auto& [name, state] : files_) {
        const auto* stamp = std::get_if<FileStamp>(&state.fingerprint);
        if (stamp != nullptr && stamp->device == static_cast<std::uint64_t>(st.st_dev) &&
            stamp->inode == static_cast<std::uint64_t>(st.st_ino)) {
          known = state;
          break;
        }
      }
    }
  }
  if (!known || still_holds(path, *known)) return;
  // A path that holds nothing now loses nothing to the write.
  if (std::holds_alternative<PathMissing>(graph_path_fingerprint(path))) return;
  const bool directory = !std::holds_alternative<FileStamp>(known->fingerprint) &&
                         !std::holds_alternative<PathMissing>(known->fingerprint);
  throw changed_since_refusal(path, directory);
}

void KnownGraphFiles::note_own_publication(const DirGraph& graph) noexcept {
  const DiskGraph* disk = graph.backend.innermost().as_disk();
  if (disk == nullptr || !disk->own_publication()) return;
  const DiskGraph::OwnPublication& own = *disk->own_publication();
  try {
    // Another directory moved into the root's place is no publication of this graph's, even
    // when its CURRENT names a generation of the same number.
    struct stat st {};
    if (::stat(own.root.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != own.device ||
        static_cast<std::uint64_t>(st.st_ino) != own.inode)
      return;
    const GraphFingerprint now = graph_path_fingerprint(own.root);
    const auto* pointer = std::get_if<DirWithCurrent>(&now);
    if (pointer == nullptr || pointer->current_bytes != own.generation_name + "\n") return;
  } catch (const EngineError&) {
    return;  // the check that follows reads the directory again and names what fails
  } catch (const std::bad_alloc&) {
    return;
  }
  note_written(own.root);
}

void KnownGraphFiles::check_unchanged(const std::string& path, const DirGraph& graph) {
  // A checkpoint of a state this graph holds, or of one its state descends from, holds no write
  // the graph lacks: the save is a fast-forward, whoever wrote that checkpoint (a copy, a cursor,
  // a subgraph of the same line).
  if (holds_checkpoint_at(path, graph)) return;
  note_own_publication(graph);
  check_unchanged(path);
}

}  // namespace tovlex::graph_file
