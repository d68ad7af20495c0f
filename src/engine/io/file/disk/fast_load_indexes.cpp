/*
 * Decodes the decompressed bytes of the two index files into maps keyed by type name, resolving
 * each stored type key through the interner. Both readers share the helpers for integers, the
 * magic and the error throw. Input that is too short or has another magic yields none, while input
 * that claims the format but breaks a checked rule throws. Each result is built locally and
 * returned only after the last check, so a caller never sees a partial index.
 */
#include "engine/io/file/disk/fast_load_indexes.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "engine/datatypes/string_interner.h"
#include "engine/util/error.h"

namespace tovlex::fast_load {

namespace {

// Assembles a little-endian integer byte by byte, so 01 02 gives 1 + 2 * 256 = 513 on any host and
// at any alignment. Nothing here checks bounds: the caller must know that at + width fits in b,
// and width may be at most 8.
std::uint64_t fl_get(std::span<const std::uint8_t> b, std::uint64_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}

[[noreturn]] void fl_invalid(std::string message) {
  throw EngineError::file_io(std::move(message), IoKind::InvalidData);
}

// Compares magic.size() bytes without looking at the length of b, so callers must test the size
// first, as both do within the same condition.
bool fl_magic(std::span<const std::uint8_t> b, std::string_view magic) {
  return std::equal(magic.begin(), magic.end(), b.begin(),
                    [](char c, std::uint8_t u) { return static_cast<std::uint8_t>(c) == u; });
}

}  // namespace

std::optional<std::map<std::string, std::vector<std::uint32_t>>> read_type_indices(
    std::span<const std::uint8_t> bytes, const StringInterner& interner) {
  if (bytes.size() < 24 || !fl_magic(bytes, "TVXTIDX1")) return std::nullopt;
  if (fl_get(bytes, 8, 4) != 1) fl_invalid("unsupported type_indices.bin.zst version");
  const std::uint64_t t = fl_get(bytes, 12, 4);
  const std::uint64_t n = fl_get(bytes, 16, 8);
  if (n >= (std::uint64_t{1} << 62)) fl_invalid("type index node array size overflow");
  // 16 T + 32 is far below 2^38; 4 N below 2^64 - 2^38 once N < 2^62.
  const std::uint64_t total = 4 * n + 16 * t + 32;
  if (total < 4 * n) fl_invalid("type index total size overflow");
  // The unchecked key and offset reads below rely on this exact match. With T = 2 and N = 5 the
  // total is 20 + 32 + 32 = 84: keys start at 24, offsets at 40 and nodes at 64, and the 20 node
  // bytes end at 84.
  if (bytes.size() != total) fl_invalid("type_indices.bin.zst size does not match header");
  const std::uint64_t keys_at = 24;
  const std::uint64_t offsets_at = 24 + 8 * t;
  const std::uint64_t nodes_at = 32 + 16 * t;
  if (fl_get(bytes, offsets_at, 8) != 0) fl_invalid("type index offsets must start at zero");
  std::map<std::string, std::vector<std::uint32_t>> out;
  std::uint64_t previous_key = 0;
  // Stays 0 when there are no types, so the check after the loop then accepts only N = 0.
  std::uint64_t end = 0;
  for (std::uint64_t i = 0; i < t; ++i) {
    const std::uint64_t key = fl_get(bytes, keys_at + 8 * i, 8);
    const std::uint64_t start = fl_get(bytes, offsets_at + 8 * i, 8);
    // The end of one type is the start of the next. With the first offset 0 and the last N, each
    // node entry therefore belongs to exactly one type.
    end = fl_get(bytes, offsets_at + 8 * (i + 1), 8);
    if (i > 0 && key <= previous_key) fl_invalid("type index keys are not strictly increasing");
    previous_key = key;
    if (end < start || end > n) fl_invalid("type index offsets are not monotonic or contained");
    const std::string* name = interner.empty() ? nullptr : interner.find(InternedKey(key));
    if (name == nullptr) fl_invalid("type index contains an unresolved type key");
    std::vector<std::uint32_t> nodes;
    nodes.reserve(static_cast<std::size_t>(end - start));
    for (std::uint64_t k = start; k < end; ++k) {
      const auto node = static_cast<std::uint32_t>(fl_get(bytes, nodes_at + 4 * k, 4));
      if (!nodes.empty() && node <= nodes.back())
        fl_invalid("type index node ids are not strictly increasing");
      nodes.push_back(node);
    }
    // The keys are already known to differ, so this catches two keys that the interner resolves to
    // the same name.
    if (!out.emplace(*name, std::move(nodes)).second)
      fl_invalid("type index contains duplicate type names");
  }
  if (end != n) fl_invalid("type index final offset disagrees with node count");
  return out;
}

std::optional<std::map<std::string, GeneralIdMap>> read_id_indices(
    std::span<const std::uint8_t> bytes, const StringInterner& interner) {
  if (bytes.size() < 16 || !fl_magic(bytes, "TVXIIDX1")) return std::nullopt;
  if (fl_get(bytes, 8, 4) != 1) fl_invalid("unsupported id_indices.bin.zst version");
  const std::uint64_t e = fl_get(bytes, 12, 4);
  const std::uint64_t size = bytes.size();
  // A block takes at least its 24-byte header, so a 64-byte file can declare at most (64 - 16) /
  // 24 = 2 blocks.
  if ((size - 16) / 24 < e) fl_invalid("id_indices.bin.zst directory count is truncated");
  std::map<std::string, GeneralIdMap> out;
  std::uint64_t p = 16;
  std::uint64_t previous_key = 0;
  for (std::uint64_t b = 0; b < e; ++b) {
    if (p + 24 > size) fl_invalid("id_indices.bin.zst truncated at block header");
    const std::uint64_t key = fl_get(bytes, p, 8);
    if (b > 0 && key <= previous_key) fl_invalid("id index type keys are not strictly increasing");
    previous_key = key;
    const std::string* name = interner.empty() ? nullptr : interner.find(InternedKey(key));
    if (name == nullptr) fl_invalid("id index contains an unresolved type key");
    const std::uint8_t kind = bytes[p + 8];
    if (kind == 0) {
      const std::uint64_t n = fl_get(bytes, p + 16, 8);
      if (n >= (std::uint64_t{1} << 62)) fl_invalid("id index integer key size overflow");
      if (4 * n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fl_invalid("id index integer block size overflow");
      if (p + 24 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 8 * n)
        fl_invalid("id index integer block offset overflow");
      if (p + 24 + 8 * n > size) fl_invalid("id_indices Integer block truncated");
      GeneralIdMap ids;
      ids.reserve(static_cast<std::size_t>(n));
      const std::uint64_t ids_at = p + 24;
      // Ids and nodes are parallel arrays: with n = 3 the ids start at p + 24, the nodes at p +
      // 36, and the next block at p + 48.
      const std::uint64_t nodes_at = ids_at + 4 * n;
      std::uint32_t previous = 0;
      for (std::uint64_t k = 0; k < n; ++k) {
        const auto id = static_cast<std::uint32_t>(fl_get(bytes, ids_at + 4 * k, 4));
        if (k > 0 && id <= previous) fl_invalid("id index integer keys are not strictly increasing");
        previous = id;
        ids.emplace(Value::unique_id(id),
                    static_cast<std::uint32_t>(fl_get(bytes, nodes_at + 4 * k, 4)));
      }
      if (!out.emplace(*name, std::move(ids)).second)
        fl_invalid("id index contains duplicate type names");
      p += 24 + 8 * n;
    } else if (kind == 1) {
      if (p + 32 > size) fl_invalid("id_indices General block missing blob length");
      const std::uint64_t length = fl_get(bytes, p + 24, 8);
      if (length > kIdIndexGeneralLimit) fl_invalid("general id index exceeds decode limit");
      // Comparing against the bytes that remain avoids adding a length read from the file to p;
      // the check on p + 32 above keeps the subtraction from wrapping.
      if (length > size - (p + 32)) fl_invalid("id_indices General blob truncated");
      // One general block gives up the whole file: integer blocks already read are dropped and
      // later blocks are not looked at. A bad length is still reported as an error first.
      return std::nullopt;
    } else {
      fl_invalid(fmt::format("id_indices unknown variant tag {}", kind));
    }
  }
  if (p != size) fl_invalid("id_indices.bin.zst has trailing bytes");
  return out;
}

}  // namespace tovlex::fast_load
