#include "engine/graph/storage/disk/disk_entry_types_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "engine/graph/storage/disk/disk_column.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_section_pieces.h"

namespace tovlex {
namespace {

constexpr char kMagic[8] = {'T', 'V', 'X', 'E', 'T', 'Y', 'P', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeadBytes = 8 + 4 + 4 + 5 * 8;
constexpr std::size_t kDigestAt = kHeadBytes - 8;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t get_le(const std::uint8_t* at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  return v;
}

}  // namespace

std::vector<std::uint8_t> disk_entry_types_head(const DiskEntryTypes& bytes,
                                                std::uint64_t node_bound,
                                                std::uint64_t edge_bound) {
  std::vector<std::uint8_t> out(kMagic, kMagic + sizeof kMagic);
  put_u32(out, kVersion);
  put_u32(out, static_cast<std::uint32_t>(bytes.types.size()));
  put_u64(out, node_bound);
  put_u64(out, edge_bound);
  put_u64(out, bytes.out.size());
  put_u64(out, bytes.in.size());
  put_u64(out, 0);  // the digest, below
  for (InternedKey t : bytes.types) put_u64(out, t.as_u64());
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, out.data(), kDigestAt);
  XXH3_64bits_update(&state, out.data() + kHeadBytes, out.size() - kHeadBytes);
  XXH3_64bits_update(&state, bytes.out.data(), bytes.out.size());
  XXH3_64bits_update(&state, bytes.in.data(), bytes.in.size());
  const std::uint64_t digest = XXH3_64bits_digest(&state);
  for (int i = 0; i < 8; ++i) out[kDigestAt + i] = static_cast<std::uint8_t>(digest >> (8 * i));
  return out;
}

std::optional<std::uint64_t> disk_entry_types_recorded_digest(const std::string& dir) {
  std::ifstream in(std::filesystem::path(dir) / kDiskEntryTypesFile, std::ios::binary);
  std::uint8_t head[kHeadBytes];
  if (!in.read(reinterpret_cast<char*>(head), kHeadBytes)) return std::nullopt;
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0 || get_le(head + 8, 4) != kVersion)
    return std::nullopt;
  return get_le(head + kDigestAt, 8);
}

std::unique_ptr<DiskEntryTypes> disk_open_entry_types(const std::string& dir,
                                                      const DiskSections& s,
                                                      std::optional<std::uint64_t> recorded) {
  if (!recorded) return nullptr;
  const std::string base = (std::filesystem::path(dir) / "entry_types").string();
  MmapOrVec<std::uint8_t> file = disk_column::open_optional<std::uint8_t>(base);
  if (!file.is_mapped() || file.len() < kHeadBytes) return nullptr;
  const std::span<const std::uint8_t> all = file.as_slice();
  std::uint8_t head[kHeadBytes];
  std::memcpy(head, all.data(), kHeadBytes);
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0 || get_le(head + 8, 4) != kVersion)
    return nullptr;
  const std::uint64_t types = get_le(head + 12, 4);
  const std::uint64_t node_bound = get_le(head + 16, 8);
  const std::uint64_t edge_bound = get_le(head + 24, 8);
  const std::uint64_t out_len = get_le(head + 32, 8);
  const std::uint64_t in_len = get_le(head + 40, 8);
  const std::uint64_t digest = get_le(head + 48, 8);
  if (types > DiskEntryTypes::kMaxTypes || node_bound != s.node_slots.len() ||
      edge_bound != s.endpoints.len() || out_len != s.out_edges.len() ||
      in_len != s.in_edges.len() || digest != *recorded)
    return nullptr;
  const std::uint64_t bytes_at = kHeadBytes + 8 * types;
  if (file.len() != bytes_at + out_len + in_len) return nullptr;
  auto made = std::make_unique<DiskEntryTypes>();
  for (std::uint64_t t = 0; t < types; ++t)
    made->types.push_back(InternedKey(get_le(all.data() + kHeadBytes + 8 * t, 8)));
  made->digest = digest;
  made->unchecked = true;
  made->out = all.subspan(static_cast<std::size_t>(bytes_at), static_cast<std::size_t>(out_len));
  made->in = all.subspan(static_cast<std::size_t>(bytes_at + out_len),
                         static_cast<std::size_t>(in_len));
  made->file = std::move(file);
  return made;
}

bool disk_entry_types_check(const DiskEntryTypes& bytes) {
  if (!bytes.file.is_mapped() || bytes.file.len() < kHeadBytes) return false;
  // The file is read, not through the mapping: the check leaves none of its pages in the
  // resident set.
  const SectionPieces<std::uint8_t> pieces(bytes.file);
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::uint8_t> buffer;
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, pieces.piece(0, kDigestAt, buffer), kDigestAt);
  const std::uint64_t len = bytes.file.len();
  for (std::uint64_t at = kHeadBytes; at < len; at += kPiece) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, len - at));
    XXH3_64bits_update(&state, pieces.piece(static_cast<std::size_t>(at), n, buffer), n);
  }
  return XXH3_64bits_digest(&state) == bytes.digest;
}

}  // namespace tovlex
