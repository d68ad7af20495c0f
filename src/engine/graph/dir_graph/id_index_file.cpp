/*
 * Encodes, writes, maps and searches the file that holds a graph's id-to-node maps, one directory
 * record per type. The encoder builds the whole image in memory: a header, the directory in
 * ascending key order, then the payloads back to back. The loader maps the file read-only, checks
 * that layout strictly and resolves each record's key to a type name through the interner. Types
 * whose ids are all unique ids are searched in place in the mapping; the others are decoded into
 * hash maps kept in a cache behind a shared mutex.
 */
#include "engine/graph/dir_graph/id_index_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "engine/formats/codec/compact.h"
#include "engine/formats/codec/value_binary.h"
#include "engine/util/error.h"
#include "engine/util/file_mappings.h"
#include "engine/util/legacy_refusal.h"

namespace tovlex {

namespace {

constexpr char kMagic[8] = {'T', 'V', 'X', 'I', 'I', 'D', 'X', 'R'};
constexpr std::uint32_t kVersion = 2;
// Eight magic bytes, the version at 8, the record count at 12, the directory offset at 16 and the
// payload start at 24. The loader and encode_id_indices both spell out these positions and must
// change together.
constexpr std::uint64_t kHeaderSize = 32;
// Key at 0, variant byte at 8, count at 16, payload offset at 24, payload length at 32; the
// encoder fills the rest with zeros.
constexpr std::uint64_t kEntrySize = 48;
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// Read byte by byte, so neither the alignment of the mapped data nor the byte order of the host
// matters. The bytes 1, 2 and six zeros give 513.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

[[noreturn]] void invalid(std::string_view what) {
  throw EngineError::file_io(fmt::format("invalid id_indices.bin: {}", what), IoKind::InvalidData);
}

[[noreturn]] void refuse_old_format() {
  throw legacy_persistence_refusal("id_indices.bin v1");
}

// The payload as a map, or the reason it does not decode. A map whose size, with `twins`,
// differs from the directory's count repeats or lacks keys; the caller decides what that means.
// A unique id and an Int64 of the same number were two keys of older files and are one key now:
// the later of the two is counted in `twins`, and the first one's node kept.
std::variant<GeneralIdMap, std::string> decode_general(std::span<const std::uint8_t> payload,
                                                       std::uint64_t& twins) {
  twins = 0;
  try {
    binary_codec::Reader r(payload);
    const std::uint64_t n = r.len();
    GeneralIdMap map;
    // The count comes from the file, so the reservation is capped by the payload size; a damaged
    // count can't ask for a huge table.
    map.reserve(std::min<std::uint64_t>(n, payload.size()));
    for (std::uint64_t i = 0; i < n; ++i) {
      Value id = binary_codec::read_value(r);
      const std::uint32_t node = r.u32();
      auto it = map.find(id);
      // Equal keys of different kinds count as twins; a repeat of the same kind replaces the node
      // and leaves the map short. With a directory count of 3, unique id 5, Int64 5 and one string
      // give size 2 plus 1 twin and pass, while a string stored twice beside another id gives 2
      // plus 0 and fails.
      if (it != map.end() && it->first.tag() != id.tag()) {
        ++twins;
        continue;
      }
      map.insert_or_assign(std::move(id), node);
    }
    if (!r.at_end()) return std::string("trailing bytes after the last entry");
    return map;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// A number that fits 0..4294967295 as a 32-bit key.
std::optional<std::uint32_t> integer_key(const Value& id) {
  if (id.is_unique_id()) return id.as_unique_id();
  if (id.is_int64()) {
    const std::int64_t n = id.as_int64();
    if (n >= 0 && n <= kMaxU32) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  // 7.0 gives key 7, while 7.5, -1.0 and 4294967296.0 give none.
  if (id.is_float64()) {
    const double x = id.as_float64();
    if (!std::isfinite(x) || x - std::trunc(x) != 0.0) return std::nullopt;
    if (x < 0 || x > static_cast<double>(kMaxU32)) return std::nullopt;
    return static_cast<std::uint32_t>(x);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> find_in(const GeneralIdMap& map, const Value& id) {
  auto hit = map.find(id);
  return hit == map.end() ? std::nullopt : std::optional<std::uint32_t>(hit->second);
}

// The numeric twins a General entry of the file is searched under when the id itself is absent.
std::optional<std::uint32_t> general_lookup(const GeneralIdMap& map, const Value& id) {
  // The id as given wins; the other numeric forms are tried only after it misses.
  if (auto hit = find_in(map, id)) return hit;
  if (id.is_unique_id()) return find_in(map, Value::int64(id.as_unique_id()));
  if (id.is_int64()) {
    const std::int64_t n = id.as_int64();
    if (n >= 0 && n <= kMaxU32) return find_in(map, Value::unique_id(static_cast<std::uint32_t>(n)));
    return std::nullopt;
  }
  if (id.is_float64()) {
    const double x = id.as_float64();
    if (!std::isfinite(x) || x - std::trunc(x) != 0.0) return std::nullopt;
    const std::int64_t v = x >= 9.2233720368547758e18 ? std::numeric_limits<std::int64_t>::max()
                                                       : static_cast<std::int64_t>(x);
    if (auto hit = find_in(map, Value::int64(v))) return hit;
    if (v >= 0 && v <= kMaxU32) return find_in(map, Value::unique_id(static_cast<std::uint32_t>(v)));
  }
  return std::nullopt;
}

// Closes the descriptor on every way out of the loader, exceptions included. The mapping stays
// valid after the close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace {

// The fork family of the decoded-entry caches of mapped id files.
fork_safety::LockFamily& id_file_lock_family() {
  // Never destroyed: graphs may still be dropped by static destructors at exit.
  static auto* family = new fork_safety::LockFamily(fork_safety::Rank::StorageLookups);
  return *family;
}

}  // namespace

// Takes over the mapping. `size` must be the mapped length, because the destructor unmaps with it.
MappedIdIndex::MappedIdIndex(const std::uint8_t* data, std::size_t size)
    : data_(data), size_(size), cache_fork_(id_file_lock_family().join(cache_mu_)) {}

MappedIdIndex::~MappedIdIndex() {
  if (data_ != nullptr) unmap_file_mapping(const_cast<std::uint8_t*>(data_), size_);
}

const MappedIdIndex::Record* MappedIdIndex::record(std::string_view type) const {
  auto it = directory_.find(type);
  return it == directory_.end() ? nullptr : &it->second;
}

// The decoded map of a general record, or an empty Arc when its range or contents don't fit the
// directory. Decoding runs with no lock held, so two threads that miss together both decode and
// the later one's map stays in the cache; the Arc already returned to the other remains valid. The
// loader puts the maps it decodes into the same cache.
Arc<GeneralIdMap> MappedIdIndex::type_entry(const std::string& type, const Record& rec) const {
  {
    std::shared_lock lock(cache_mu_);
    if (auto it = cache_.find(type); it != cache_.end()) return it->second;
  }
  // The offset is tested first so that the subtraction can't wrap. With size 100 and offset 90, a
  // length of 20 is refused because only 10 bytes remain.
  if (rec.offset > size_ || rec.length > size_ - rec.offset) return Arc<GeneralIdMap>();
  std::uint64_t twins = 0;
  auto decoded = decode_general({data_ + rec.offset, static_cast<std::size_t>(rec.length)}, twins);
  auto* map = std::get_if<GeneralIdMap>(&decoded);
  if (!map || map->size() + twins != rec.count) return Arc<GeneralIdMap>();
  Arc<GeneralIdMap> shared = make_arc<GeneralIdMap>(std::move(*map));
  std::unique_lock lock(cache_mu_);
  cache_.insert_or_assign(type, shared);
  return shared;
}

// Builds a separate map for the caller, so changes to it don't reach the file or the cached entry.
std::optional<GeneralIdMap> MappedIdIndex::materialize_type(std::string_view type) const {
  const Record* rec = record(type);
  if (!rec) return std::nullopt;
  if (rec->variant == Variant::Integer) {
    if (rec->length != 8ull * rec->count || rec->offset > size_ || rec->length > size_ - rec->offset)
      return std::nullopt;
    GeneralIdMap out;
    out.reserve(rec->count);
    const std::uint8_t* ids = data_ + rec->offset;
    // All ids come first, then all nodes in the same order: with 3 entries the ids fill bytes 0 to
    // 11 and the nodes bytes 12 to 23.
    const std::uint8_t* nodes = ids + 4ull * rec->count;
    for (std::uint32_t j = 0; j < rec->count; ++j)
      out.insert_or_assign(Value::unique_id(le32(ids + 4ull * j)), le32(nodes + 4ull * j));
    return out;
  }
  Arc<GeneralIdMap> map = type_entry(std::string(type), *rec);
  if (!map) return std::nullopt;
  return *map;
}

std::optional<std::uint32_t> MappedIdIndex::lookup(std::string_view type, const Value& id) const {
  const Record* rec = record(type);
  if (!rec) return std::nullopt;
  if (rec->variant == Variant::Integer) {
    // An id that has no 32-bit form, such as a string, can't be in an integer record, so it ends
    // the lookup here.
    std::optional<std::uint32_t> key = integer_key(id);
    if (!key || rec->count == 0 || rec->length != 8ull * rec->count || rec->offset > size_ ||
        rec->length > size_ - rec->offset)
      return std::nullopt;
    const std::uint8_t* ids = data_ + rec->offset;
    std::uint64_t lo = 0, hi = rec->count;
    // Binary search over the mapped ids, relying on the strictly ascending order the loader
    // checked. For 20 in 10, 20, 30, 40: mid 2 holds 30, so hi becomes 2; mid 1 holds 20, and its
    // node is read at byte 4 * 4 + 4 * 1 = 20.
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      const std::uint32_t at = le32(ids + 4 * mid);
      if (at == *key) return le32(ids + 4ull * rec->count + 4 * mid);
      if (at < *key) lo = mid + 1;
      else hi = mid;
    }
    return std::nullopt;
  }
  Arc<GeneralIdMap> map = type_entry(std::string(type), *rec);
  if (!map) return std::nullopt;
  return general_lookup(*map, id);
}

// An empty Arc means there is no usable index: the path can't be read by stat, the file is shorter
// than the header, or its magic differs. Once the magic matches, a broken layout throws instead.
Arc<MappedIdIndex> load_id_indices_file(const std::filesystem::path& dir,
                                        const StringInterner& interner) {
  const std::filesystem::path path = dir / kIdIndexFileName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Arc<MappedIdIndex>();
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) throw EngineError::io("opening", path.string(), errno);
  // The size is read again from the open descriptor, since the path may have come to name another
  // file after the first stat.
  if (::fstat(fd.fd, &st) != 0) throw EngineError::io("reading the size of", path.string(), errno);
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (file_size < kHeaderSize) return Arc<MappedIdIndex>();
  if (file_size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
    throw EngineError::file_io("memory map length overflows isize", IoKind::InvalidInput);
  void* mapped = ::mmap(nullptr, file_size, PROT_READ, MAP_SHARED, fd.fd, 0);
  if (mapped == MAP_FAILED) throw EngineError::io("mapping", path.string(), errno);
  // Owns the mapping from here: every refusal below releases it.
  Arc<MappedIdIndex> index =
      make_arc<MappedIdIndex>(static_cast<const std::uint8_t*>(mapped), file_size);
  const std::uint8_t* p = static_cast<const std::uint8_t*>(mapped);

  if (std::memcmp(p, kMagic, sizeof kMagic) != 0) return Arc<MappedIdIndex>();
  const std::uint32_t version = le32(p + 8);
  if (version == 1) refuse_old_format();
  if (version != kVersion) invalid("unsupported raw index version");
  const std::uint64_t n = le32(p + 12);
  const std::uint64_t dir_offset = le64(p + 16);
  const std::uint64_t data_offset = le64(p + 24);
  std::uint64_t dir_end = 0;
  // The directory offset is a full 64-bit number from the file, so the sum could wrap and slip
  // past the size test below.
  if (__builtin_mul_overflow(n, kEntrySize, &dir_end) ||
      __builtin_add_overflow(dir_end, dir_offset, &dir_end))
    invalid("directory range overflow");
  // The directory must follow the header directly and the payloads the directory: with 2 records
  // it ends at 32 + 2 * 48 = 128, and data_offset has to be 128.
  if (dir_end > file_size || dir_offset != kHeaderSize || data_offset != dir_end)
    invalid("invalid directory/data boundary");

  MappedIdIndex& out = *index.get_mut();
  // Where the next payload must begin. Starting at 128, lengths of 16 and 40 require offsets 128
  // and 144 and a file of exactly 184 bytes, which the check after the loop confirms.
  std::uint64_t cursor = data_offset;
  std::uint64_t previous_key = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* e = p + dir_offset + kEntrySize * i;
    const std::uint64_t key = le64(e);
    const std::uint8_t variant = e[8];
    const std::uint64_t count = le64(e + 16);
    const std::uint64_t offset = le64(e + 24);
    const std::uint64_t length = le64(e + 32);
    // Strict order also rules out two records with the same key.
    if (i > 0 && key <= previous_key) invalid("directory keys are not strictly increasing");
    previous_key = key;
    if (variant > 1) invalid("directory contains an unknown variant");
    // Keeps the narrowing to the record's 32-bit count lossless and 8 * count below from
    // overflowing.
    if (count > kMaxU32) invalid("entry count exceeds u32");
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, length, &end)) invalid("payload range overflow");
    if (offset != cursor || end > file_size)
      invalid("payloads overlap, contain gaps, or exceed the file");
    const std::span<const std::uint8_t> payload(p + offset, static_cast<std::size_t>(length));
    if (variant == 0) {
      if (length != 8 * count) invalid("integer payload has invalid size");
      // MappedIdIndex::lookup would miss ids in an unsorted array, so the order is verified once
      // here. Starting at 1 leaves counts of 0 and 1 with nothing to compare.
      for (std::uint64_t j = 1; j < count; ++j)
        if (le32(payload.data() + 4 * j) <= le32(payload.data() + 4 * (j - 1)))
          invalid("integer keys are not strictly increasing");
    } else if (length > kIdIndexGeneralLimit) {
      invalid("general payload exceeds decode limit");
    }
    // Advanced before the name is looked up, so a skipped record still counts towards covering the
    // file.
    cursor = end;
    const std::string* name = interner.find(InternedKey(key));
    // An empty record under an unknown key loses nothing and is skipped; one holding ids can't be
    // assigned to a type, so the file is refused.
    if (!name) {
      if (count > 0) invalid("directory contains an unresolved type key");
      continue;
    }
    // General payloads are decoded during loading, so a malformed one is reported here and not as
    // a silent miss in a later lookup.
    if (variant == 1) {
      std::uint64_t twins = 0;
      auto decoded = decode_general(payload, twins);
      if (auto* why = std::get_if<std::string>(&decoded))
        invalid(fmt::format("general payload is malformed: {}", *why));
      GeneralIdMap& map = std::get<GeneralIdMap>(decoded);
      if (map.size() + twins != count) invalid("general payload has duplicate or missing keys");
      out.cache_.insert_or_assign(*name, make_arc<GeneralIdMap>(std::move(map)));
    }
    if (out.directory_.contains(*name)) invalid("duplicate resolved type name");
    out.directory_.emplace(*name, MappedIdIndex::Record{
                                      offset, length, static_cast<std::uint32_t>(count),
                                      static_cast<MappedIdIndex::Variant>(variant)});
  }
  if (cursor != file_size) invalid("payload directory does not cover the file exactly");
  return index;
}

// Returns nothing on success, else the reason. `out` is replaced only after every payload has been
// encoded, so a failure leaves it untouched. Each type should appear once in `indexes`: a repeat
// would write equal keys, which the loader refuses.
std::optional<std::string> encode_id_indices(
    std::span<const std::pair<std::string, GeneralIdMap>> indexes, const StringInterner& interner,
    std::vector<std::uint8_t>& out) {
  struct Kept {
    std::uint64_t key;
    const GeneralIdMap* ids;
  };
  std::vector<Kept> kept;
  for (const auto& [type, ids] : indexes) {
    const InternedKey key = InternedKey::from_name(type);
    const std::string* known = interner.find(key);
    // The name is compared as well as the key, since the file stores just the key and the loader
    // gets back whatever name the interner holds for it.
    if (!known || *known != type) {
      if (ids.empty()) continue;
      return fmt::format(
          "id index for type '{}' holds {} ids but the type name is not in the graph's interner; "
          "refusing to write an id_indices.bin that cannot be read back",
          type, ids.size());
    }
    kept.push_back({key.as_u64(), &ids});
  }
  // Puts the directory into the ascending key order the loader demands.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.key < b.key; });

  std::vector<std::vector<std::uint8_t>> payloads;
  std::vector<std::uint8_t> variants;
  for (const Kept& k : kept) {
    std::vector<std::uint8_t> payload;
    // Unique-id keys are stored as sorted arrays, searched in place without decoding.
    const bool integer = !k.ids->empty() && std::all_of(k.ids->begin(), k.ids->end(), [](const auto& e) {
      return e.first.is_unique_id();
    });
    // An empty map takes the general form. The ids 9 and 3 with nodes 4 and 7 become the numbers
    // 3, 9, 7, 4, which is 16 bytes.
    if (integer) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
      pairs.reserve(k.ids->size());
      for (const auto& [id, node] : *k.ids) pairs.emplace_back(id.as_unique_id(), node);
      std::sort(pairs.begin(), pairs.end());
      for (const auto& pr : pairs) put32(payload, pr.first);
      for (const auto& pr : pairs) put32(payload, pr.second);
    } else {
      // Entries in a fixed order, so equal indexes write equal files.
      std::vector<std::pair<const Value*, std::uint32_t>> entries;
      for (const auto& [id, node] : *k.ids) entries.emplace_back(&id, node);
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return std::is_lt(a.first->cmp(*b.first)); });
      try {
        binary_codec::Writer w(payload);
        w.len(entries.size());
        for (const auto& [id, node] : entries) {
          binary_codec::write_value(w, *id);
          w.u32(node);
        }
      } catch (const std::exception& e) {
        return fmt::format("id_indices General-variant codec failed: postcard-v1 encode failed: {}",
                           e.what());
      }
      // The loader applies the same limit, so a larger payload would make a file that can't be
      // read back.
      if (payload.size() > kIdIndexGeneralLimit)
        return fmt::format("id_indices General-variant codec failed: payload is {} bytes; limit is {}",
                           payload.size(), kIdIndexGeneralLimit);
    }
    payloads.push_back(std::move(payload));
    variants.push_back(integer ? 0 : 1);
  }

  out.clear();
  const std::uint64_t n = kept.size();
  const std::uint64_t data_offset = kHeaderSize + kEntrySize * n;
  out.reserve(kHeaderSize + kEntrySize * n);
  for (char c : kMagic) out.push_back(static_cast<std::uint8_t>(c));
  put32(out, kVersion);
  put32(out, static_cast<std::uint32_t>(n));
  put64(out, kHeaderSize);
  put64(out, data_offset);
  // Offsets are worked out from the payload sizes before any payload is written, so the payloads
  // must be appended in this same record order.
  std::uint64_t offset = data_offset;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    put64(out, kept[i].key);
    out.push_back(variants[i]);
    // Padding that brings the count to byte 16 of the record.
    for (int r = 0; r < 7; ++r) out.push_back(0);
    put64(out, kept[i].ids->size());
    put64(out, offset);
    put64(out, payloads[i].size());
    put64(out, 0);
    offset += payloads[i].size();
  }
  for (const auto& payload : payloads) out.insert(out.end(), payload.begin(), payload.end());
  return std::nullopt;
}

std::optional<std::string> write_id_indices_file(
    const std::filesystem::path& dir,
    std::span<const std::pair<std::string, GeneralIdMap>> indexes,
    const StringInterner& interner) {
  std::vector<std::uint8_t> bytes;
  // Encoding comes before the file is opened with truncation, so an encoding error leaves an
  // earlier file as it was.
  if (auto err = encode_id_indices(indexes, interner, bytes)) return err;
  std::ofstream file(dir / kIdIndexFileName, std::ios::binary | std::ios::trunc);
  if (file) file.write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
  if (file) file.flush();
  // Each step above runs only while the stream is good, so this one test catches a failed open,
  // write or flush.
  if (!file) return fmt::format("Failed to write id_indices.bin: {}", std::strerror(errno));
  return std::nullopt;
}

}  // namespace tovlex
