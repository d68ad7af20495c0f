/*
 * Turns (key, node) pairs into four little-endian files and answers equality and prefix lookups by
 * binary search over read-only mappings of them. The writer sorts the pairs, drops repeats, lays
 * out the key bytes, offsets and ids in parallel, and then hands the result to the same validating
 * open that serves existing bundles. Lookups rest on what that open establishes: offsets that
 * never decrease, ranges inside the key bytes, and strictly ascending pairs. An index holds its
 * three mappings for as long as it lives and changes nothing after it is built. Naming and
 * directory listing meet in the identity digest, which ties a file name to the type and property
 * recorded in the meta file.
 */
#include "engine/graph/storage/disk/disk_property_index.h"
#include "engine/util/file_mappings.h"
#include "engine/util/parallel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "engine/util/alloc.h"
#include "engine/util/durable_file.h"
#include "engine/util/sha256.h"
#include "engine/util/utf8.h"

namespace tovlex {

namespace {

constexpr char kPropIdxMagic[8] = {'T', 'V', 'P', 'I', 'D', 'X', '2', '\0'};
// The fixed part of a meta file: magic at 0, kind at 8, seven zero bytes, pair count at 16, key
// byte count at 24, the two name lengths at 32 and 36. The names follow from byte 40, the node
// type first.
constexpr std::uint64_t kPropIdxHeader = 40;
// Goes into the hashed input of every current bundle name, so changing it would make existing
// bundles unfindable under their names.
constexpr std::string_view kPropIdxDomain = "tovlex-property-index-v2";

// Closes a descriptor unless it was handed on.
struct PropIdxFd {
  int fd = -1;
  ~PropIdxFd() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor closes nothing once the descriptor has a new owner.
  int release() noexcept { return std::exchange(fd, -1); }
};

// Assembles the value from single bytes, so neither the host's byte order nor the alignment of p
// matters. The bytes 01 02 followed by six zeros give 0x0201, which is 513.
std::uint64_t prop_idx_le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t prop_idx_le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
// Appends the low byte first, the order prop_idx_le64 reads back.
void prop_idx_put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void prop_idx_put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

[[noreturn]] void prop_idx_fail(std::string_view message) {
  throw DiskPropertyIndex::meta_error(message);
}

// Opens `path` for reading (never creating it).
int prop_idx_open(const std::string& path) {
  // c_str() would end at the first NUL, and open would then act on a shorter name than the one
  // given.
  if (path.find('\0') != std::string::npos)
    throw EngineError::file_io("file name contained an unexpected NUL byte", IoKind::InvalidInput);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EngineError::io("opening", path, errno);
  return fd;
}

std::uint64_t prop_idx_size(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw EngineError::io("reading the size of", path, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// The whole content of an open file.
std::string prop_idx_read_all(int fd, const std::string& path, std::uint64_t size) {
  // Neither a buffer nor a pointer difference can span more than this, so the size is refused
  // before it is narrowed to size_t.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    throw EngineError::file_io("memory map length overflows isize", IoKind::InvalidInput);
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked for, so each round continues at done until the
    // buffer is full. An interrupted call is simply repeated.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError::io("reading", path, errno);
    }
    if (n == 0) break;  // shortened under us: the size checks below see it
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the zero filler when the file ended early, so callers see the length really read.
  out.resize(done);
  return out;
}

// The parse of a current meta file's bytes.
PropertyIndexMeta prop_idx_parse_meta_bytes(std::string_view b) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
  // The size test comes first: it makes the comparison and every fixed-offset read below stay
  // inside the buffer.
  if (b.size() < kPropIdxHeader || std::memcmp(p, kPropIdxMagic, sizeof kPropIdxMagic) != 0)
    prop_idx_fail("v2 metadata header is invalid");
  const std::uint8_t kind = p[8];
  bool reserved_clear = true;
  for (int i = 9; i < 16; ++i) reserved_clear = reserved_clear && p[i] == 0;
  if (kind > 1 || !reserved_clear) prop_idx_fail("v2 metadata kind or reserved bytes are invalid");
  // The lengths are widened to 64 bits, so the sum below cannot wrap even when both are at the
  // 32-bit maximum. The total must match exactly, which rules out both a cut name and trailing
  // bytes.
  const std::uint64_t type_len = prop_idx_le32(p + 32);
  const std::uint64_t prop_len = prop_idx_le32(p + 36);
  if (b.size() != kPropIdxHeader + type_len + prop_len)
    prop_idx_fail("v2 metadata identity length is inconsistent");
  PropertyIndexMeta meta;
  meta.kind = kind;
  meta.pairs = prop_idx_le64(p + 16);
  meta.key_bytes = prop_idx_le64(p + 24);
  meta.node_type.assign(b.substr(kPropIdxHeader, type_len));
  meta.property.assign(b.substr(kPropIdxHeader + type_len, prop_len));
  if (!is_valid_utf8(meta.node_type)) prop_idx_fail("node type identity is not UTF-8");
  if (!is_valid_utf8(meta.property)) prop_idx_fail("property identity is not UTF-8");
  // The two sides are equal in just the two bad cases: a typed bundle (kind 0) without a node
  // type, and a global one that names a type. A property name is required for both kinds.
  if (meta.property.empty() || (kind == 0) == meta.node_type.empty())
    prop_idx_fail("v2 metadata identity is invalid");
  return meta;
}

bool prop_idx_ascii_name_char(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string_view prop_idx_name_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

}  // namespace

// ---- mapped files ---------------------------------------------------------------------------

MappedFileBytes::~MappedFileBytes() {
  // Unmaps the length that was mapped, which can be larger than the len_ that bytes() exposes. An
  // empty file has no mapping to undo.
  if (data_ != nullptr && mapped_ != 0) unmap_file_mapping(const_cast<std::uint8_t*>(data_), mapped_);
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const MappedFileBytes> map_open_file(int fd, std::string path, std::uint64_t len) {
  // Takes the descriptor over before anything here can throw, so each failure below closes it.
  PropIdxFd owned{fd};
  const std::uint64_t size = prop_idx_size(fd, path);
  // The caller may ask for less than the file holds, but never more: reading a mapping beyond the
  // end of its file can kill the process with SIGBUS.
  if (size < len)
    throw EngineError::file_io("File too small for byte buffer", IoKind::InvalidData);
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    throw EngineError::file_io("memory map length overflows isize", IoKind::InvalidInput);
  // The constructor is private and open to this friend only, which is why make_shared cannot be
  // used.
  std::shared_ptr<MappedFileBytes> out(new MappedFileBytes());
  out->path_ = std::move(path);
  out->len_ = static_cast<std::size_t>(len);
  // An empty file maps nothing: no byte of it is ever read.
  if (size != 0) {
    void* m = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) throw EngineError::io("mapping", out->path_, errno);
    out->data_ = static_cast<const std::uint8_t*>(m);
    out->mapped_ = static_cast<std::size_t>(size);
  }
  // Ownership moves after the last step that can fail. Until then out->fd_ is -1, so exactly one
  // of the two objects closes the descriptor.
  out->fd_ = owned.release();
  return out;
}

std::shared_ptr<const MappedFileBytes> map_file_bytes(const std::string& path, std::uint64_t len) {
  return map_open_file(prop_idx_open(path), path, len);
}

// ---- names ----------------------------------------------------------------------------------

std::string DiskPropertyIndex::identity_digest(std::string_view prefix,
                                               const IndexIdentity& identity) {
  // The hashed input is the domain, a NUL, one kind byte, then each name preceded by its 64-bit
  // length. The lengths keep the boundary between the names: type "ab" with property "c" and type
  // "a" with property "bc" give different inputs.
  std::string input(kPropIdxDomain);
  input.push_back('\0');
  input.push_back(identity.is_global() ? '\1' : '\0');
  const std::string_view type = identity.node_type ? std::string_view(*identity.node_type) : "";
  prop_idx_put64(input, type.size());
  input.append(type);
  prop_idx_put64(input, identity.property.size());
  input.append(identity.property);
  std::string out(prefix);
  out += sha256_hex(input);
  return out;
}

std::string DiskPropertyIndex::v2_name(const IndexIdentity& identity) {
  return identity_digest(identity.is_global() ? kGlobalPrefix : kTypedPrefix, identity);
}

// Walks the text by character, not by byte: "a é" becomes "a__", since the space gives one
// underscore and the two bytes of the accented letter give one more.
std::string DiskPropertyIndex::sanitize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(prop_idx_ascii_name_char(c) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One '_' for the whole character: skip its continuation bytes.
    out.push_back('_');
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::string DiskPropertyIndex::legacy_name(const IndexIdentity& identity) {
  // Type "Person" with property "full name" gives "property_index_Person_full_name", while the
  // same property as a global index gives "global_index_full_name".
  if (identity.is_global())
    return fmt::format("{}{}", kLegacyGlobalPrefix, sanitize_name(identity.property));
  return fmt::format("{}{}_{}", kLegacyTypedPrefix, sanitize_name(*identity.node_type),
                     sanitize_name(identity.property));
}

std::array<std::string, 4> DiskPropertyIndex::bundle_paths(const std::string& dir,
                                                           std::string_view stem) {
  const std::filesystem::path d(dir);
  // write and open_validate address the members by position, so this order (meta 0, keys 1,
  // offsets 2, ids 3) must stay as it is.
  return {(d / fmt::format("{}_meta.bin", stem)).string(),
          (d / fmt::format("{}_keys.bin", stem)).string(),
          (d / fmt::format("{}_offsets.bin", stem)).string(),
          (d / fmt::format("{}_ids.bin", stem)).string()};
}

// ---- checks ---------------------------------------------------------------------------------

EngineError DiskPropertyIndex::meta_error(std::string_view message) {
  return EngineError::file_io(fmt::format("invalid property index: {}", message),
                              IoKind::InvalidData);
}

PropertyIndexMeta DiskPropertyIndex::parse_meta(const std::string& path) {
  PropIdxFd fd{prop_idx_open(path)};
  const std::uint64_t size = prop_idx_size(fd.fd, path);
  // The size is tested before the read, so an oversized file is refused without allocating a
  // buffer for it.
  if (size > kMetaSizeLimit) prop_idx_fail("v2 metadata exceeds the size limit");
  return prop_idx_parse_meta_bytes(prop_idx_read_all(fd.fd, path, size));
}

void DiskPropertyIndex::check_identity(const PropertyIndexMeta& meta,
                                       const IndexIdentity& identity) {
  const bool global = identity.is_global();
  const std::string_view type = global ? std::string_view() : std::string_view(*identity.node_type);
  if ((meta.kind == 1) != global || meta.node_type != type || meta.property != identity.property)
    prop_idx_fail("v2 metadata identity does not match the requested index");
}

bool DiskPropertyIndex::pair_less(std::string_view key_a, std::uint32_t id_a,
                                  std::string_view key_b, std::uint32_t id_b) noexcept {
  // string_view compares bytes as unsigned values, the order the writer's sort produces. Equal
  // pairs also return true, and open_validate relies on that to reject repeats.
  const int c = key_a.compare(key_b);
  return c < 0 || (c == 0 && id_a <= id_b);
}

// ---- writing --------------------------------------------------------------------------------

std::shared_ptr<const DiskPropertyIndex> DiskPropertyIndex::write(
    const std::array<std::string, 4>& paths,
    std::vector<std::pair<std::string, std::uint32_t>> pairs, const IndexIdentity& identity) {
  const std::string type = identity.node_type.value_or(std::string());
  // Both name lengths are stored in 32-bit meta fields, and a pair's position must fit the 32-bit
  // field of a sort entry. These limits make the later narrowing casts lossless.
  if (type.size() > std::numeric_limits<std::uint32_t>::max())
    prop_idx_fail("node type name is too long");
  if (identity.property.size() > std::numeric_limits<std::uint32_t>::max())
    prop_idx_fail("property name is too long");
  if (pairs.size() > std::numeric_limits<std::uint32_t>::max())
    prop_idx_fail("too many entries for one property index");

  // The pairs are ordered by (key, node) through small entries that carry the first eight key
  // bytes: most comparisons end on them, and the sort moves 16 bytes an entry instead of a
  // string and a node. Equal entries are the same pair, so which comes first does not matter,
  // and the files are those of sorting the pairs themselves.
  struct Entry {
    std::uint64_t prefix;
    std::uint32_t pair;
    std::uint32_t node;
  };
  // From mimalloc, which hands the block back once it is freed: a heap block of this size would
  // stay resident through the rest of the publication.
  MiVector<Entry> order(pairs.size());
  // Puts the first key byte in the highest position, so comparing prefixes as integers agrees with
  // comparing the keys bytewise. The key "ab" becomes 0x6162000000000000. Each index writes only
  // its own slot, so the loop needs no lock.
  parallel::parallel_for(pairs.size(), [&](std::size_t i) {
    const std::string& key = pairs[i].first;
    std::uint64_t prefix = 0;
    const std::size_t n = std::min<std::size_t>(key.size(), 8);
    for (std::size_t b = 0; b < n; ++b)
      prefix |= std::uint64_t{static_cast<unsigned char>(key[b])} << (8 * (7 - b));
    order[i] = Entry{prefix, static_cast<std::uint32_t>(i), pairs[i].second};
  });
  parallel::sort(order.begin(), order.end(), [&](const Entry& a, const Entry& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    // An equal prefix does not prove equal keys: keys may differ after eight bytes, and the zero
    // filler makes "a" and "a" followed by a NUL look alike. The full keys then decide, and the
    // node breaks the remaining ties.
    if (a.pair != b.pair) {
      const int c = pairs[a.pair].first.compare(pairs[b.pair].first);
      if (c != 0) return c < 0;
    }
    return a.node < b.node;
  });

  // Repeated pairs are written once: an entry equal to the one before it in order is a repeat
  // (a run of repeats all equal its first). The entries kept and their key bytes are counted
  // per chunk, then every chunk writes its part of the files at its own place.
  const auto repeats_previous = [&](std::size_t i) {
    // Looks back across a chunk boundary too, which is fine because order is no longer changed. A
    // run of repeats split over two chunks is therefore still counted and written once.
    return i > 0 && order[i].node == order[i - 1].node &&
           pairs[order[i].pair].first == pairs[order[i - 1].pair].first;
  };
  struct Part {
    std::uint64_t entries = 0;
    std::uint64_t key_bytes = 0;
  };
  // Both passes must cut the entries the same way, because the second finds its starting place by
  // the chunk's index.
  const std::size_t chunk_len = parallel::default_chunk_len(order.size());
  std::vector<Part> parts = parallel::run_region(order.size(), chunk_len, [&](const parallel::Chunk& chunk) {
    Part part;
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
      if (repeats_previous(i)) continue;
      ++part.entries;
      part.key_bytes += pairs[order[i].pair].first.size();
    }
    return part;
  });
  // Where each chunk's entries and key bytes start.
  std::vector<Part> starts(parts.size());
  std::uint64_t written = 0;
  std::uint64_t at = 0;
  // Running totals turn counts into starting places. Parts of 3 entries with 10 key bytes and 2
  // entries with 7 give starts (0, 0) and (3, 10), and totals of 5 entries and 17 bytes.
  for (std::size_t c = 0; c < parts.size(); ++c) {
    starts[c] = Part{written, at};
    written += parts[c].entries;
    if (__builtin_add_overflow(at, parts[c].key_bytes, &at)) prop_idx_fail("key byte count overflow");
  }
  std::string keys(at, '\0');
  // One offset more than there are entries, so every key's end is the next offset. Keys "ab" and
  // "c" give the offsets 0, 2, 3.
  std::string offsets((written + 1) * 8, '\0');
  std::string ids(written * 4, '\0');
  const auto put64 = [](char* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
  };
  const auto put32 = [](char* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  };
  // The same chunks as the count's.
  parallel::for_each_chunk(order.size(), chunk_len, [&](const parallel::Chunk& chunk) {
    // From its starts on, each chunk fills ranges no other chunk touches, so the shared buffers
    // need no lock.
    std::uint64_t w = starts[chunk.index].entries;
    std::uint64_t k = starts[chunk.index].key_bytes;
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
      if (repeats_previous(i)) continue;
      const std::string& key = pairs[order[i].pair].first;
      // Offsets count from the start of the whole keys file, not of the chunk. An empty key adds
      // no bytes, so its offset and the next are equal.
      put64(offsets.data() + 8 * w, k);
      if (!key.empty()) std::memcpy(keys.data() + k, key.data(), key.size());
      k += key.size();
      put32(ids.data() + 4 * w, order[i].node);
      ++w;
    }
  });
  // The closing offset belongs to no chunk. With no pairs at all it is the only offset, and it is
  // 0.
  put64(offsets.data() + 8 * written, at);
  // The pairs are in the files now; what is left of the write reads the files.
  MiVector<Entry>().swap(order);
  std::vector<std::pair<std::string, std::uint32_t>>().swap(pairs);

  // The fields must be appended in just this order, since the parser reads them at fixed
  // positions.
  std::string meta(kPropIdxMagic, sizeof kPropIdxMagic);
  meta.push_back(identity.is_global() ? '\1' : '\0');
  meta.append(7, '\0');
  prop_idx_put64(meta, written);
  prop_idx_put64(meta, at);
  prop_idx_put32(meta, static_cast<std::uint32_t>(type.size()));
  prop_idx_put32(meta, static_cast<std::uint32_t>(identity.property.size()));
  meta.append(type);
  meta.append(identity.property);

  // Without a meta file the bundle reads as absent while its members are replaced.
  remove_file_if_exists(paths[0]);
  DurableWriteOptions options;
  options.mode = 0666;
  options.sync = false;
  options.follow_links = false;
  write_file_atomic(paths[1], keys, options);
  write_file_atomic(paths[2], offsets, options);
  write_file_atomic(paths[3], ids, options);
  write_file_atomic(paths[0], meta, options);

  // Reads the files back through the full validation, so the caller gets an index that passed the
  // same checks as one opened later. Null would mean a member is gone, which right after writing
  // is an error and not an absent bundle.
  std::shared_ptr<const DiskPropertyIndex> opened = open_validate(paths, &identity);
  if (!opened) prop_idx_fail("freshly written property index files disappeared");
  return opened;
}

// ---- opening --------------------------------------------------------------------------------

std::shared_ptr<const DiskPropertyIndex> DiskPropertyIndex::open_validate(
    const std::array<std::string, 4>& paths, const IndexIdentity* expected) {
  // A member that cannot be examined makes the whole bundle absent.
  for (const std::string& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return nullptr;
  }
  std::uint64_t pairs = 0;
  std::uint64_t key_bytes = 0;
  if (expected != nullptr) {
    for (const std::string& p : paths) {
      struct stat st {};
      // The stat above follows symbolic links and lstat does not, so a link to a regular file gets
      // past the first loop and is refused here. A member that vanishes between the two loops
      // raises an error instead of counting as absent.
      if (::lstat(p.c_str(), &st) != 0) throw EngineError::io("examining", p, errno);
      if (!S_ISREG(st.st_mode)) prop_idx_fail("v2 bundle member is not a regular file");
    }
    const PropertyIndexMeta meta = parse_meta(paths[0]);
    check_identity(meta, *expected);
    pairs = meta.pairs;
    key_bytes = meta.key_bytes;
  } else {
    PropIdxFd fd{prop_idx_open(paths[0])};
    const std::string bytes = prop_idx_read_all(fd.fd, paths[0], prop_idx_size(fd.fd, paths[0]));
    // The older meta file is just two 64-bit numbers, pairs and key bytes, with no identity to
    // compare.
    if (bytes.size() != 16)
      throw EngineError::file_io("meta file too small", IoKind::InvalidData);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    pairs = prop_idx_le64(p);
    key_bytes = prop_idx_le64(p + 8);
  }
  // Keeps 8 * (pairs + 1) from wrapping: at this bound pairs + 1 is 2^61, and eight times that is
  // 2^64, which would come out as 0 and let an empty offsets file pass.
  if (pairs >= 0x1FFFFFFFFFFFFFFFull) prop_idx_fail("offset array size overflow");

  // Each member is checked through the very mapping its lookups read afterwards (the whole
  // file, as large as it was when mapped): what passed the checks is what is answered.
  auto map_whole = [](const std::string& path) {
    PropIdxFd fd{prop_idx_open(path)};
    const std::uint64_t size = prop_idx_size(fd.fd, path);
    return map_open_file(fd.release(), path, size);
  };
  std::shared_ptr<const MappedFileBytes> offsets_map = map_whole(paths[2]);
  std::shared_ptr<const MappedFileBytes> ids_map = map_whole(paths[3]);
  std::shared_ptr<const MappedFileBytes> keys_map = map_whole(paths[1]);
  const std::span<const std::uint8_t> offsets = offsets_map->bytes();
  const std::span<const std::uint8_t> ids = ids_map->bytes();
  const std::string_view keys(reinterpret_cast<const char*>(keys_map->bytes().data()),
                              keys_map->bytes().size());

  const std::uint64_t offsets_len = 8 * (pairs + 1);
  // 4 * pairs cannot overflow: pairs is below 2^61.
  const std::uint64_t ids_len = 4 * pairs;
  // Current files must have exactly the recorded sizes. Older ones may be longer, and the surplus
  // stays unused because no offset may exceed key_bytes.
  const bool exact = expected != nullptr;
  const bool sizes_ok =
      exact ? (offsets.size() == offsets_len && ids.size() == ids_len && keys.size() == key_bytes)
            : (offsets.size() >= offsets_len && ids.size() >= ids_len && keys.size() >= key_bytes);
  if (!sizes_ok) prop_idx_fail("one or more index files are truncated");

  const std::uint8_t* off = offsets.data();
  const std::uint8_t* idp = ids.data();
  // The entries are checked in chunks on the pool, each chunk up to its first bad entry; the bad
  // entry first in the file is reported, with the first check it fails, as a scan from the front
  // would. An entry's checks look at the entry before it only: a chunk takes that one as it is,
  // unless its key range is broken, in which case the entry before fails its own checks (in an
  // earlier chunk) and this chunk has nothing to add.
  struct Bad {
    std::uint64_t entry = 0;
    const char* what = nullptr;  // none: an earlier entry is bad
  };
  // The closing offset is checked as one more entry, so an index without pairs still has something
  // to check.
  const std::uint64_t entries = pairs + 1;
  const std::size_t chunk_len = parallel::default_chunk_len(static_cast<std::size_t>(entries));
  std::vector<std::optional<Bad>> found =
      parallel::run_region(static_cast<std::size_t>(entries), chunk_len,
                           [&](const parallel::Chunk& chunk) -> std::optional<Bad> {
    std::uint64_t previous = 0;
    std::string_view previous_key;
    std::uint32_t previous_id = 0;
    if (chunk.begin > 0) {
      // Entry e is at most pairs - 1 here, so its id and the offset after it both exist. A broken
      // range must be caught before substr uses it.
      const std::uint64_t e = chunk.begin - 1;
      const std::uint64_t from = prop_idx_le64(off + 8 * e);
      const std::uint64_t to = prop_idx_le64(off + 8 * (e + 1));
      if (from > to || to > key_bytes) return Bad{e, nullptr};
      previous = from;
      previous_key = keys.substr(from, to - from);
      previous_id = prop_idx_le32(idp + 4 * e);
    }
    for (std::uint64_t e = chunk.begin; e < chunk.end; ++e) {
      const std::uint64_t at = prop_idx_le64(off + 8 * e);
      // The first offset must be 0, otherwise the leading key bytes would belong to no entry.
      if (at > key_bytes || at < previous || (e == 0 && at != 0))
        return Bad{e, "offsets are not monotonic or contained"};
      // The closing offset has no key and no id, so the loop must stop before reading them past
      // the last pair.
      if (e == pairs) {
        if (at != key_bytes) return Bad{e, "final offset does not equal keys length"};
        break;
      }
      const std::uint64_t next = prop_idx_le64(off + 8 * (e + 1));
      if (next < at || next > key_bytes) return Bad{e, "key range is outside keys file"};
      const std::string_view key = keys.substr(at, next - at);
      // Checked key by key, so an offset that splits a multi-byte character is caught even where
      // the file as a whole is valid UTF-8.
      if (!is_valid_utf8(key)) return Bad{e, "key bytes contain invalid UTF-8"};
      const std::uint32_t id = prop_idx_le32(idp + 4 * e);
      // The new pair must be greater than the one before. After ("a", 3), the pair ("a", 5)
      // passes, while a second ("a", 3) fails.
      if (e > 0 && pair_less(key, id, previous_key, previous_id))
        return Bad{e, "(key, id) pairs are not strictly sorted"};
      previous = at;
      previous_key = key;
      previous_id = id;
    }
    return std::nullopt;
  });
  for (const std::optional<Bad>& bad : found) {
    if (!bad) continue;
    // Chunks are in entry order, so the first one with a bad entry holds the first bad entry.
    if (bad->what != nullptr) prop_idx_fail(bad->what);
  }

  // The index is built only once all checks have passed, and it takes over the very mappings that
  // were checked.
  std::shared_ptr<DiskPropertyIndex> out(new DiskPropertyIndex());
  out->keys_ = std::move(keys_map);
  out->offsets_ = std::move(offsets_map);
  out->ids_ = std::move(ids_map);
  out->pairs_ = pairs;
  return out;
}

// ---- lookups --------------------------------------------------------------------------------

std::string_view DiskPropertyIndex::key_at(std::uint64_t i) const {
  TOVLEX_CHECK(i < pairs_, "property index entry out of range");
  const std::uint8_t* off = offsets_->bytes().data();
  const std::uint64_t from = prop_idx_le64(off + 8 * i);
  const std::uint64_t to = prop_idx_le64(off + 8 * (i + 1));
  // The offsets are read from the mapping on each call, so the range is tested before a view is
  // formed. The view points into the mapping and must not outlive the index.
  TOVLEX_CHECK(from <= to && to <= keys_->bytes().size(), "property index key out of range");
  return {reinterpret_cast<const char*>(keys_->bytes().data()) + from,
          static_cast<std::size_t>(to - from)};
}

std::uint32_t DiskPropertyIndex::id_at(std::uint64_t i) const {
  TOVLEX_CHECK(i < pairs_, "property index entry out of range");
  return prop_idx_le32(ids_->bytes().data() + 4 * i);
}

std::uint64_t DiskPropertyIndex::lower_bound(std::string_view key) const {
  std::uint64_t lo = 0;
  std::uint64_t hi = pairs_;
  while (lo < hi) {
    // Entries before lo are less than the key and entries from hi on are not, so both meet at the
    // answer. For the keys a, b, b, d and a search for b, mid goes 2, 1, 0 and the result is 1,
    // the first b. If every key is less, the result is pairs_.
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (key_at(mid).compare(key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

std::vector<std::uint32_t> DiskPropertyIndex::lookup_eq(std::string_view key) const {
  std::vector<std::uint32_t> out;
  // Equal keys lie next to each other with strictly ascending ids, so the result is sorted and
  // holds no node twice.
  for (std::uint64_t i = lower_bound(key); i < pairs_ && key_at(i) == key; ++i)
    out.push_back(id_at(i));
  return out;
}

std::vector<std::uint32_t> DiskPropertyIndex::lookup_prefix(std::string_view prefix,
                                                            std::size_t limit) const {
  std::vector<std::uint32_t> out;
  if (limit == 0) return out;
  // limit may be far larger than the number of matches, so it does not set the allocation on its
  // own.
  out.reserve(std::min<std::size_t>(limit, 16));
  // A prefix sorts before every longer key that starts with it, so the matches form one run
  // beginning at its lower bound. With the keys aa, ab, abc, b and the prefix ab, the run is
  // entries 1 and 2. An empty prefix matches from entry 0. A node with several matching keys
  // appears once for each.
  for (std::uint64_t i = lower_bound(prefix); i < pairs_ && out.size() < limit; ++i) {
    const std::string_view key = key_at(i);
    if (key.size() < prefix.size() || key.substr(0, prefix.size()) != prefix) break;
    out.push_back(id_at(i));
  }
  return out;
}

// ---- discovery ------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> list_typed_bundles(const std::string& dir) {
  // The set provides the sorted order of the result, whatever order the directory yields.
  std::set<std::pair<std::string, std::string>> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    throw EngineError::io("listing", dir, errno);
  }
  // Closes the directory on every way out, including the errors thrown inside the loop.
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{d};
  constexpr std::string_view kSuffix = "_meta.bin";
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) throw EngineError::io("listing", dir, errno);
      break;
    }
    const std::string name = entry->d_name;
    if (!is_valid_utf8(name)) continue;
    // The length test keeps prefix and suffix from sharing an underscore:
    // "property_index_v2_meta.bin" starts and ends correctly, but with 26 characters against the
    // 27 needed it has no room for both.
    if (name.size() < DiskPropertyIndex::kTypedPrefix.size() + kSuffix.size() ||
        !name.starts_with(DiskPropertyIndex::kTypedPrefix) || !name.ends_with(kSuffix))
      continue;
    const std::string path = (std::filesystem::path(dir) / name).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw EngineError::io("examining", path, errno);
    if (!S_ISREG(st.st_mode)) prop_idx_fail("v2 metadata path is not a regular file");
    const PropertyIndexMeta meta = DiskPropertyIndex::parse_meta(path);
    if (meta.kind == 1) prop_idx_fail("typed filename contains global metadata");
    // Derives the name anew from the recorded identity, so a meta file copied or renamed to
    // another bundle's name is noticed.
    const std::string expected =
        DiskPropertyIndex::v2_name(IndexIdentity::typed(meta.node_type, meta.property)) +
        std::string(kSuffix);
    if (expected != prop_idx_name_of(path)) prop_idx_fail("v2 metadata digest does not match its filename");
    found.emplace(meta.node_type, meta.property);
  }
  return {found.begin(), found.end()};
}

}  // namespace tovlex
