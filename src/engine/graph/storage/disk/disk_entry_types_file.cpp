#include "engine/graph/storage/disk/disk_entry_types_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <span>

#include "engine/graph/storage/disk/disk_column.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_section_pieces.h"

namespace tovlex {
namespace {

constexpr char kMagic[8] = {'T', 'V', 'X', 'E', 'T', 'Y', 'P', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeadBytes = 8 + 4 + 4 + 5 * 8;

// A digest of a run of bytes taken in order, eight at a time: a damaged or cut-off file gives
// another one.
class Digest {
 public:
  void add(std::span<const std::uint8_t> bytes) {
    while (filled_ == 0 && bytes.size() >= 8) {
      std::memcpy(&word_, bytes.data(), 8);
      filled_ = 8;
      mix();
      bytes = bytes.subspan(8);
    }
    for (std::uint8_t b : bytes) {
      word_ |= std::uint64_t{b} << (8 * filled_);
      if (++filled_ == 8) mix();
    }
  }
  std::uint64_t value() {
    if (filled_ != 0) mix();
    std::uint64_t h = h_ ^ count_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }

 private:
  void mix() {
    h_ = (h_ ^ (word_ * 0x9e3779b97f4a7c15ULL)) * 0xc2b2ae3d27d4eb4fULL;
    h_ = (h_ << 31) | (h_ >> 33);
    count_ += filled_;
    word_ = 0;
    filled_ = 0;
  }
  std::uint64_t h_ = 0x243f6a8885a308d3ULL;
  std::uint64_t word_ = 0;
  std::uint64_t count_ = 0;
  unsigned filled_ = 0;
};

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
  Digest d;
  d.add(bytes.out);
  d.add(bytes.in);
  put_u64(out, d.value());
  for (InternedKey t : bytes.types) put_u64(out, t.as_u64());
  return out;
}

std::unique_ptr<DiskEntryTypes> disk_open_entry_types(const std::string& dir,
                                                      const DiskSections& s) {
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
      in_len != s.in_edges.len())
    return nullptr;
  const std::uint64_t bytes_at = kHeadBytes + 8 * types;
  if (file.len() != bytes_at + out_len + in_len) return nullptr;
  auto made = std::make_unique<DiskEntryTypes>();
  for (std::uint64_t t = 0; t < types; ++t)
    made->types.push_back(InternedKey(get_le(all.data() + kHeadBytes + 8 * t, 8)));
  // The bytes are read from the file, not through the mapping: the check leaves none of their
  // pages in the resident set.
  const SectionPieces<std::uint8_t> pieces(file);
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::uint8_t> buffer;
  Digest d;
  for (std::uint64_t at = bytes_at; at < file.len(); at += kPiece) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file.len() - at));
    d.add({pieces.piece(static_cast<std::size_t>(at), n, buffer), n});
  }
  if (d.value() != digest) return nullptr;
  made->out = all.subspan(static_cast<std::size_t>(bytes_at), static_cast<std::size_t>(out_len));
  made->in = all.subspan(static_cast<std::size_t>(bytes_at + out_len),
                         static_cast<std::size_t>(in_len));
  made->file = std::move(file);
  return made;
}

}  // namespace tovlex
