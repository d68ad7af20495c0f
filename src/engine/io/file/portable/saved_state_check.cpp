#include "engine/io/file/portable/saved_state_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/disk/generation_files.h"
#include "engine/io/file/portable/file_limits.h"
#include "engine/io/file/portable/portable_format.h"

namespace tovlex::graph_file {

namespace {

// Reads up to `n` bytes at `offset`; the count read.
std::size_t read_at(int fd, std::uint8_t* out, std::size_t n, off_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// The length a file of this head has: the header, the head and every section it sizes.
std::uint64_t file_length_of(const FileMetadata& m, std::uint32_t head_length) {
  std::uint64_t n = kHeaderBytes + std::uint64_t{head_length} + m.topology_compressed_size;
  for (const PortableColumnSection& c : m.column_sections) n += c.compressed_size;
  for (std::size_t i = 0; i < kNamedSectionCount; ++i)
    n += named_section_size(m, static_cast<NamedSection>(i));
  return n;
}

}  // namespace

bool state_is_checkpoint(const DirGraph& g, StateId id) {
  if (id == StateId::no_file()) return false;
  return g.history.current(g.lineage_id, g.change_counter)->named(id);
}

bool file_holds_state(const DirGraph& g, const std::string& path) noexcept {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  try {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::vector<std::uint8_t> bytes(kHeaderBytes);
    if (read_at(fd, bytes.data(), kHeaderBytes, 0) != kHeaderBytes) return false;
    const std::uint32_t length = std::uint32_t{bytes[9]} | std::uint32_t{bytes[10]} << 8 |
                                 std::uint32_t{bytes[11]} << 16 | std::uint32_t{bytes[12]} << 24;
    if (length == 0 || length > kMaxMetadataHeadBytes) return false;
    bytes.resize(kHeaderBytes + length);
    if (read_at(fd, bytes.data() + kHeaderBytes, length, kHeaderBytes) != length) return false;
    const FileMetadata m = read_metadata_head(bytes, "the graph file");
    if (!m.checkpoint_id) return false;
    const std::optional<StateId> id = StateId::parse(*m.checkpoint_id);
    if (!id || !state_is_checkpoint(g, *id)) return false;
    // The head is the one that identity was derived from (a head written before heads named
    // their checkpoint is given the identity of its own text).
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()) + kHeaderBytes,
                                length);
    FileMetadata unnamed = m;
    unnamed.checkpoint_id.reset();
    if (checkpoint_id_of_head(unnamed.to_compact_json()) != *m.checkpoint_id &&
        checkpoint_id_of_head(head) != *m.checkpoint_id)
      return false;
    // A durable graph's stamp is part of what its save writes.
    if (m.checkpoint_lsn != g.checkpoint_lsn) return false;
    return static_cast<std::uint64_t>(st.st_size) == file_length_of(m, length);
  } catch (...) {
    return false;
  }
}

bool target_holds_state(const DirGraph& g, const std::string& path) noexcept {
  if (g.backend.kind() == GraphBackend::Kind::Disk) return disk::generation_holds_state(g, path);
  return file_holds_state(g, path);
}

}  // namespace tovlex::graph_file
