/*
 * Builds the header of a disk graph's type-byte file, then finds, maps and verifies such files
 * later. One function lays out the header and hashes it together with the payload. The readers
 * decode the same fixed offsets, so a change of layout must be made on both sides and in kVersion.
 * Opening and the fit test share one mapping step that checks form and length. Opening then
 * compares only recorded values and flags the bytes as unchecked, while the fit test goes on to
 * hash the whole file.
 */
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
// Magic, version, type count and five u64 fields make 56 bytes. The digest is the last field, so
// it sits at 48 and the type keys start at 56.
constexpr std::size_t kHeadBytes = 8 + 4 + 4 + 5 * 8;
constexpr std::size_t kDigestAt = kHeadBytes - 8;

// Lowest byte first whatever the host's byte order: 1 becomes 01 00 00 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t get_le(const std::uint8_t* at, int width) {
  std::uint64_t v = 0;
  // Each byte is widened to 64 bits before the shift, since shifting a promoted int by 32 or more
  // is undefined. A width above 8 would do the same here.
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
  // The zero only holds the place, so that the keys land at kHeadBytes. It is never hashed.
  put_u64(out, 0);  // the digest, below
  for (InternedKey t : bytes.types) put_u64(out, t.as_u64());
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  // The hash runs over bytes 0 to 47, then from 56 on, then the out and in bytes: the order they
  // have in the file. disk_entry_types_check must feed the same sequence, though it may cut it
  // into other pieces, as a streamed XXH3 does not depend on the cuts.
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
  // A file shorter than the header fails this read and counts as having no digest. Neither the
  // file's length nor its contents are compared with the header here.
  if (!in.read(reinterpret_cast<char*>(head), kHeadBytes)) return std::nullopt;
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0 || get_le(head + 8, 4) != kVersion)
    return std::nullopt;
  return get_le(head + kDigestAt, 8);
}

namespace {

// The header of a file of this form.
struct EntryTypesHead {
  // A u32 in the file, held as 64 bits so that the size sums are done in 64 bits.
  std::uint64_t types = 0;
  std::uint64_t node_bound = 0;
  std::uint64_t edge_bound = 0;
  std::uint64_t out_len = 0;
  std::uint64_t in_len = 0;
  std::uint64_t digest = 0;
};

// `dir`'s file mapped, with its header, when the file is whole (its length is the header's).
std::optional<std::pair<MmapOrVec<std::uint8_t>, EntryTypesHead>> open_whole(const std::string& dir) {
  // The name is spelled here without the ".bin" of kDiskEntryTypesFile, so a change of the file
  // name has to be made in both places.
  const std::string base = (std::filesystem::path(dir) / "entry_types").string();
  MmapOrVec<std::uint8_t> file = disk_column::open_optional<std::uint8_t>(base);
  if (!file.is_mapped() || file.len() < kHeadBytes) return std::nullopt;
  std::uint8_t head[kHeadBytes];
  std::memcpy(head, file.as_slice().data(), kHeadBytes);
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0 || get_le(head + 8, 4) != kVersion)
    return std::nullopt;
  EntryTypesHead h;
  h.types = get_le(head + 12, 4);
  h.node_bound = get_le(head + 16, 8);
  h.edge_bound = get_le(head + 24, 8);
  h.out_len = get_le(head + 32, 8);
  h.in_len = get_le(head + 40, 8);
  h.digest = get_le(head + 48, 8);
  if (h.types > DiskEntryTypes::kMaxTypes) return std::nullopt;
  // With 2 types and 5 entries each way, the file must be 56 + 16 + 5 + 5 = 82 bytes long.
  if (file.len() != kHeadBytes + 8 * h.types + h.out_len + h.in_len) return std::nullopt;
  return std::pair{std::move(file), h};
}

}  // namespace

std::unique_ptr<DiskEntryTypes> disk_open_entry_types(const std::string& dir,
                                                      const DiskSections& s,
                                                      std::optional<std::uint64_t> recorded) {
  if (!recorded) return nullptr;
  std::optional<std::pair<MmapOrVec<std::uint8_t>, EntryTypesHead>> opened = open_whole(dir);
  if (!opened) return nullptr;
  MmapOrVec<std::uint8_t>& file = opened->first;
  const EntryTypesHead& h = opened->second;
  if (h.node_bound != s.node_slots.len() || h.edge_bound != s.endpoints.len() ||
      h.out_len != s.out_edges.len() || h.in_len != s.in_edges.len() || h.digest != *recorded)
    return nullptr;
  const std::span<const std::uint8_t> all = file.as_slice();
  // With 2 types the out bytes start at 72, and 5 out entries put the in bytes at 77.
  const std::uint64_t bytes_at = kHeadBytes + 8 * h.types;
  auto made = std::make_unique<DiskEntryTypes>();
  for (std::uint64_t t = 0; t < h.types; ++t)
    made->types.push_back(InternedKey(get_le(all.data() + kHeadBytes + 8 * t, 8)));
  made->digest = h.digest;
  // Only the two recorded digests were compared above. The bytes themselves have not been hashed
  // yet.
  made->unchecked = true;
  made->out = all.subspan(static_cast<std::size_t>(bytes_at), static_cast<std::size_t>(h.out_len));
  made->in = all.subspan(static_cast<std::size_t>(bytes_at + h.out_len),
                         static_cast<std::size_t>(h.in_len));
  // Both spans point into the mapping, so the object that hands them out must also own the file.
  made->file = std::move(file);
  return made;
}

bool disk_entry_types_file_fits(const std::string& dir, std::uint64_t node_bound,
                                std::uint64_t edge_bound, std::uint64_t out_entries,
                                std::uint64_t in_entries) {
  std::optional<std::pair<MmapOrVec<std::uint8_t>, EntryTypesHead>> opened = open_whole(dir);
  if (!opened) return false;
  const EntryTypesHead& h = opened->second;
  if (h.node_bound != node_bound || h.edge_bound != edge_bound || h.out_len != out_entries ||
      h.in_len != in_entries)
    return false;
  // The check reads nothing but the digest and the file, so the types and spans stay empty.
  DiskEntryTypes bytes;
  bytes.digest = h.digest;
  bytes.file = std::move(opened->first);
  return disk_entry_types_check(bytes);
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
  // Starting at kHeadBytes skips the digest field. For a file of 3,000,072 bytes the pieces start
  // at 56, 1,048,632 and 2,097,208, and the last one holds 902,864 bytes.
  for (std::uint64_t at = kHeadBytes; at < len; at += kPiece) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, len - at));
    XXH3_64bits_update(&state, pieces.piece(static_cast<std::size_t>(at), n, buffer), n);
  }
  return XXH3_64bits_digest(&state) == bytes.digest;
}

}  // namespace tovlex
