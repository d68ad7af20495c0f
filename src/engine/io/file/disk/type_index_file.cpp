/*
 * Saves the node lists of the graph's types in one binary file and reads them back, either as
 * copied lists or as the file's bytes with an offset and count per type. The layout is a 32-byte
 * header, a directory of 24 bytes per type sorted by name key, then the node numbers as
 * little-endian u32 values. Both ways of reading go through tix_walk, which checks the whole file
 * and refuses anything encode_type_indices would not lay out that way. Only keys are stored, so
 * reading needs an interner that already holds the type names.
 */
#include "engine/io/file/disk/type_index_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "engine/datatypes/string_interner.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/graph/storage/type_index.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// All eight bytes are letters with no closing zero, so this must be compared by length and never
// used as a C string.
constexpr char kTypeIndexMagic[8] = {'T', 'V', 'X', 'T', 'I', 'D', 'X', 'R'};

void tix_put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void tix_put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Reads `width` bytes, lowest first, without a bounds check, so callers must have checked the
// range. The bytes 01 02 00 00 give 0x201 = 513.
std::uint64_t tix_get(std::span<const std::uint8_t> b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

[[noreturn]] void tix_invalid(std::string_view what) {
  throw EngineError::file_io(fmt::format("invalid type_indices.bin: {}", what),
                             IoKind::InvalidData);
}

}  // namespace

// Example: two types with 3 and 1 distinct nodes put data_start at 32 + 48 = 80. Their payloads
// take 12 and 4 bytes at offsets 80 and 92, the header total is 4, and the file ends at 96.
std::vector<std::uint8_t> encode_type_indices(
    std::span<const std::pair<std::string, std::vector<std::uint32_t>>> types) {
  struct Entry {
    std::uint64_t key;
    std::vector<std::uint32_t> nodes;
  };
  std::vector<Entry> entries;
  entries.reserve(types.size());
  for (const auto& [name, nodes] : types) {
    // The list is copied because the input is const; sorting and removing duplicates then give the
    // strictly increasing numbers tix_walk insists on.
    Entry e{InternedKey::from_name(name).as_u64(), nodes};
    std::sort(e.nodes.begin(), e.nodes.end());
    e.nodes.erase(std::unique(e.nodes.begin(), e.nodes.end()), e.nodes.end());
    entries.push_back(std::move(e));
  }
  // tix_walk requires ascending keys, and the order of the names would not give that. Payloads
  // follow in this same order.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::uint64_t total = 0;
  for (const Entry& e : entries) total += e.nodes.size();
  const std::uint64_t data_start = 32 + 24 * static_cast<std::uint64_t>(entries.size());
  std::vector<std::uint8_t> out;
  out.reserve(data_start + 4 * total);
  out.insert(out.end(), kTypeIndexMagic, kTypeIndexMagic + 8);
  tix_put_u32(out, 1);
  tix_put_u32(out, static_cast<std::uint32_t>(entries.size()));
  tix_put_u64(out, total);
  tix_put_u64(out, data_start);
  // Payloads lie back to back without gaps. A type without nodes gets length 0 and the same offset
  // as the entry after it, which the reader accepts.
  std::uint64_t offset = data_start;
  for (const Entry& e : entries) {
    tix_put_u64(out, e.key);
    tix_put_u64(out, offset);
    tix_put_u64(out, 4 * static_cast<std::uint64_t>(e.nodes.size()));
    offset += 4 * static_cast<std::uint64_t>(e.nodes.size());
  }
  for (const Entry& e : entries)
    for (std::uint32_t n : e.nodes) tix_put_u32(out, n);
  return out;
}

std::optional<std::string> write_type_indices_file(const std::string& dir, const TypeIndex& index,
                                                   const StringInterner& interner, bool sync) {
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> types;
  for (TypeIndexEntry& entry : type_index_entries_all(index)) {
    // The reader resolves every key through the interner saved beside the file: a type it
    // cannot name would make the whole file unreadable. One without nodes says nothing.
    const std::string* interned = interner.find(InternedKey::from_name(entry.name));
    // The comparison covers a key that resolves to a different name: the nodes would come back
    // under that other type. It also means that two different names with one key cannot both reach
    // the encoder.
    if (interned == nullptr || *interned != entry.name) {
      if (entry.nodes.size() == 0) continue;
      return fmt::format(
          "type index for type '{}' holds {} nodes but the type name is not in the graph's "
          "interner; refusing to write a type_indices.bin that cannot be read back",
          entry.name, entry.nodes.size());
    }
    std::vector<std::uint32_t> nodes;
    nodes.reserve(entry.nodes.size());
    entry.nodes.for_each([&](std::uint32_t n) { nodes.push_back(n); });
    // The name is moved out of the entry, so this has to stay the last use of entry.name.
    types.emplace_back(std::move(entry.name), std::move(nodes));
  }
  const std::vector<std::uint8_t> bytes = encode_type_indices(types);
  const std::string path = (std::filesystem::path(dir) / kTypeIndexFileName).string();
  // Replaced through a synced sibling, never truncated in place: an open index maps the file
  // it replaces.
  try {
    DurableWriteOptions options;
    options.sync = sync;
    options.follow_links = false;
    write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      options);
  } catch (const EngineError& e) {
    return fmt::format("Failed to write type_indices.bin: {}", e.message());
  } catch (const std::exception& e) {
    return fmt::format("Failed to write type_indices.bin: {}", e.what());
  }
  return std::nullopt;
}

namespace {

// Checks the whole file and hands each type to `visit` as (name, payload offset, node count).
template <class Visit>
void tix_walk(std::span<const std::uint8_t> bytes, const StringInterner& interner, Visit&& visit) {
  // The length is tested before anything is read, since the fixed fields below reach up to byte
  // 31.
  if (bytes.size() < 32 || !std::equal(kTypeIndexMagic, kTypeIndexMagic + 8, bytes.begin()))
    tix_invalid("missing TVXTIDXR header");
  if (tix_get(bytes, 8, 4) != 1) tix_invalid("unsupported raw index version");
  const std::uint64_t n = tix_get(bytes, 12, 4);
  const std::uint64_t header_total = tix_get(bytes, 16, 8);
  const std::uint64_t data_start = tix_get(bytes, 24, 8);
  // `n` comes from four bytes, so 24 * n + 32 cannot overflow. The stored data_start is redundant
  // and must agree with the result; the directory is then known to lie inside the file.
  const std::uint64_t boundary = 32 + 24 * n;
  if (bytes.size() < boundary || data_start != boundary)
    throw EngineError::file_io("type_indices.bin has an invalid directory/data boundary",
                               IoKind::InvalidData);
  std::set<std::string, std::less<>> seen;
  // Where the next payload must begin. Demanding equality for each entry rules out gaps and
  // overlaps without comparing the ranges with one another.
  std::uint64_t expected = data_start;
  std::uint64_t total = 0;
  std::uint64_t previous_key = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::size_t at = 32 + 24 * static_cast<std::size_t>(i);
    const std::uint64_t key = tix_get(bytes, at, 8);
    const std::uint64_t offset = tix_get(bytes, at + 8, 8);
    const std::uint64_t len = tix_get(bytes, at + 16, 8);
    // The first entry is exempt because previous_key starts at 0 and 0 is itself an acceptable
    // first key.
    if (i > 0 && key <= previous_key) tix_invalid("directory keys are not strictly increasing");
    previous_key = key;
    if (len % 4 != 0) tix_invalid("payload length is not divisible by four");
    // Has to come before the next test, where offset + len could otherwise wrap to a small number
    // and pass.
    if (offset > std::numeric_limits<std::uint64_t>::max() - len) tix_invalid("payload range overflow");
    if (offset != expected || offset + len > bytes.size())
      tix_invalid("payloads overlap, contain gaps, or exceed the file");
    // Starts afresh for each type, so order is demanded within one list only and a node may appear
    // under several types. The payload range has been checked, so the reads below stay inside the
    // file.
    std::uint32_t previous = 0;
    const std::uint8_t* payload = bytes.data() + offset;
    for (std::uint64_t k = 0; k < len / 4; ++k) {
      const std::uint32_t node = NodeList::read_le32(payload + 4 * k);
      if (k > 0 && node <= previous) tix_invalid("node indices are not strictly increasing");
      previous = node;
    }
    if (total > std::numeric_limits<std::uint64_t>::max() - len / 4) tix_invalid("entry count overflow");
    total += len / 4;
    // 0x3FFFFFFFC is 4 * 0xFFFFFFFF, the byte length of the largest count a u32 can hold, so the
    // narrowing cast in the visit call loses nothing.
    if (len > 0x3FFFFFFFCull) tix_invalid("one type contains too many entries");
    const std::string* name = interner.find(InternedKey(key));
    if (name == nullptr) tix_invalid("directory contains an unresolved type key");
    // Two keys could resolve to one name; the visitors use emplace, which would silently keep only
    // the first list.
    if (!seen.insert(*name).second) tix_invalid("duplicate resolved type name");
    // Visits happen while the walk is still under way, and a later entry or the final totals may
    // yet throw. Visitors must therefore fill only results that are dropped on an exception, as
    // both callers do with local objects.
    visit(*name, offset, static_cast<std::uint32_t>(len / 4));
    expected = offset + len;
  }
  // Bytes after the last payload are refused too. A file without types is exactly 32 bytes long
  // with a total of 0.
  if (bytes.size() != expected || total != header_total)
    tix_invalid("payload cardinality does not match the header");
}

}  // namespace

std::map<std::string, std::vector<std::uint32_t>> decode_type_indices(
    std::span<const std::uint8_t> bytes, const StringInterner& interner) {
  std::map<std::string, std::vector<std::uint32_t>> out;
  tix_walk(bytes, interner, [&](const std::string& name, std::uint64_t offset, std::uint32_t count) {
    std::vector<std::uint32_t> nodes(count);
    for (std::uint32_t k = 0; k < count; ++k)
      nodes[k] = static_cast<std::uint32_t>(tix_get(bytes, offset + 4ull * k, 4));
    out.emplace(name, std::move(nodes));
  });
  return out;
}

// A missing file gives an empty Arc, while a damaged one throws. Nodes are not copied into lists:
// each entry keeps an offset from the start of the file and a count, which have meaning only
// together with `region`.
Arc<TypeIndexFile> open_type_indices_file(const std::string& dir, const StringInterner& interner) {
  const std::string path = (std::filesystem::path(dir) / kTypeIndexFileName).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Arc<TypeIndexFile>();
  auto file = make_arc<TypeIndexFile>();
  TypeIndexFile& f = file.make_mut();
  // The region is filled before the span is taken from it and must not change during the walk,
  // because the span points into it.
  f.region = read_file(path);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(f.region.data()),
                                            f.region.size());
  tix_walk(bytes, interner, [&](const std::string& name, std::uint64_t offset, std::uint32_t count) {
    f.entries.emplace(name, TypeIndexFile::Entry{offset, count});
  });
  return file;
}

// An empty optional means there is no file; a file that lists no types gives an empty map.
std::optional<std::map<std::string, std::vector<std::uint32_t>>> load_type_indices_file(
    const std::string& dir, const StringInterner& interner) {
  const std::string path = (std::filesystem::path(dir) / kTypeIndexFileName).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  const std::string bytes = read_file(path);
  return decode_type_indices(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, interner);
}

}  // namespace tovlex
