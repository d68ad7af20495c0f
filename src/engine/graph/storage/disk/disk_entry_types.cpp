#include "engine/graph/storage/disk/disk_entry_types.h"

#include <algorithm>
#include <array>
#include <new>
#include <span>

#include "engine/graph/storage/disk/disk_entry_types_file.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/disk/disk_section_pieces.h"
#include "engine/graph/storage/typed_table_rule.h"
#include "engine/util/parallel.h"

namespace tovlex {
namespace {

// The passes run in chunks of this many bytes on the pool, a piece at a time (see
// SectionPieces: making the bytes leaves none of the sections' pages in the resident set).
constexpr std::size_t kChunkBytes = std::size_t{16} << 20;
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// The chunk length of a pass over items of `T`.
template <class T>
constexpr std::size_t chunk_items() {
  return std::max<std::size_t>(1, kChunkBytes / sizeof(T));
}

// Runs `fn(chunk, piece, first, count)` over the first `count` items of `section` in chunks on
// the pool, each chunk a piece at a time until `fn` answers false.
template <class T, class Fn>
void for_each_piece(const MmapOrVec<T>& section, std::size_t count, Fn&& fn) {
  const SectionPieces<T> pieces(section);
  const std::size_t per_piece = std::max<std::size_t>(1, kPieceBytes / sizeof(T));
  parallel::for_each_chunk(count, chunk_items<T>(), [&](const parallel::Chunk& c) {
    std::vector<T> buffer;
    for (std::size_t at = c.begin; at < c.end; at += per_piece) {
      const std::size_t n = std::min(per_piece, c.end - at);
      if (!fn(c, pieces.piece(at, n, buffer), at, n)) break;
    }
  });
}

// The types one chunk of records met, in the order met; `full` when they were too many.
struct ChunkTypes {
  std::vector<InternedKey> types;
  std::size_t last = 0;  // the number of the type met last
  bool full = false;
};

// The byte of every record below `edge_bound`: its type's, kVacant for a vacant record, kCheck
// for one joining nodes outside the sections. False when the types do not fit in a byte.
bool record_bytes(const DiskSections& s, std::uint64_t node_bound, std::uint64_t edge_bound,
                  DiskEntryTypes& out, std::vector<std::uint8_t>& bytes) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(edge_bound, s.endpoints.len()));
  bytes.assign(n, DiskEntryTypes::kVacant);
  // Each chunk numbers the types it meets itself; the numbers are made the graph's afterwards.
  constexpr std::size_t per_chunk = chunk_items<EdgeEndpoint>();
  std::vector<ChunkTypes> parts(n == 0 ? 0 : (n - 1) / per_chunk + 1);
  for_each_piece(s.endpoints, n, [&](const parallel::Chunk& c, const EdgeEndpoint* piece,
                                     std::size_t first, std::size_t count) {
    ChunkTypes& mine = parts.at(c.index);
    for (std::size_t i = 0; i < count; ++i) {
      const EdgeEndpoint ep = piece[i];
      if (ep.tombstone()) continue;
      if (ep.source >= node_bound || ep.target >= node_bound) {
        bytes[first + i] = DiskEntryTypes::kCheck;
        continue;
      }
      // Records of one type often come in runs: the last type met is tried first.
      std::size_t code = mine.last;
      if (code >= mine.types.size() || mine.types[code] != ep.connection_type) {
        code = 0;
        while (code < mine.types.size() && mine.types[code] != ep.connection_type) ++code;
        if (code == mine.types.size()) {
          if (code >= DiskEntryTypes::kMaxTypes) {
            mine.full = true;
            return false;
          }
          mine.types.push_back(ep.connection_type);
        }
        mine.last = code;
      }
      bytes[first + i] = static_cast<std::uint8_t>(code);
    }
    return true;
  });
  std::vector<std::array<std::uint8_t, 256>> remaps(parts.size());
  bool renumber = false;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    if (parts[p].full) return false;
    std::array<std::uint8_t, 256>& remap = remaps[p];
    for (std::size_t c = 0; c < remap.size(); ++c) remap[c] = static_cast<std::uint8_t>(c);
    for (std::size_t c = 0; c < parts[p].types.size(); ++c) {
      std::optional<std::uint8_t> known = out.code_of(parts[p].types[c]);
      if (!known) {
        if (out.types.size() >= DiskEntryTypes::kMaxTypes) return false;
        known = static_cast<std::uint8_t>(out.types.size());
        out.types.push_back(parts[p].types[c]);
      }
      remap[c] = *known;
      renumber = renumber || *known != c;
    }
  }
  if (renumber) {
    parallel::for_each_chunk(n, per_chunk, [&](const parallel::Chunk& c) {
      const std::array<std::uint8_t, 256>& remap = remaps.at(c.index);
      for (std::size_t e = c.begin; e < c.end; ++e) bytes[e] = remap[bytes[e]];
    });
  }
  return true;
}

std::vector<std::uint8_t> entry_bytes(const MmapOrVec<AdjacencyEntry>& entries,
                                      std::uint64_t node_bound,
                                      const std::vector<std::uint8_t>& records) {
  const std::size_t n = static_cast<std::size_t>(entries.len());
  std::vector<std::uint8_t> out(n, DiskEntryTypes::kVacant);
  for_each_piece(entries, n, [&](const parallel::Chunk&, const AdjacencyEntry* piece,
                                 std::size_t first, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const AdjacencyEntry a = piece[i];
      if (a.edge == kNoIndex) continue;
      out[first + i] = a.edge >= records.size() || a.peer >= node_bound ? DiskEntryTypes::kCheck
                                                                        : records[a.edge];
    }
    return true;
  });
  return out;
}

}  // namespace

std::unique_ptr<DiskEntryTypes> build_disk_entry_types(const DiskSections& s,
                                                       std::uint64_t node_bound,
                                                       std::uint64_t edge_bound) {
  auto made = std::make_unique<DiskEntryTypes>();
  std::vector<std::uint8_t> records;
  if (!record_bytes(s, node_bound, edge_bound, *made, records)) return nullptr;
  made->made_out = entry_bytes(s.out_edges, node_bound, records);
  made->made_in = entry_bytes(s.in_edges, node_bound, records);
  made->out = made->made_out;
  made->in = made->made_in;
  return made;
}

std::unique_ptr<DiskEntryTypes> make_disk_entry_types(const DiskSections& s,
                                                      std::uint64_t node_bound,
                                                      std::uint64_t edge_bound) {
  // Without room for the bytes the walks read the records as they did before.
  try {
    return build_disk_entry_types(s, node_bound, edge_bound);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void DiskEntryTypesSlot::note_passed(const DiskSections& s, std::uint64_t node_bound,
                                     std::uint64_t edge_bound, std::uint64_t passed) const {
  if (passed == 0 || state_.load(std::memory_order_acquire) != kNone) return;
  if (passed_.fetch_add(passed, std::memory_order_relaxed) + passed <
      typed_table_bound(s.endpoints.len()))
    return;
  std::uint8_t none = kNone;
  if (!state_.compare_exchange_strong(none, kBuilding, std::memory_order_acq_rel)) return;
  std::unique_ptr<DiskEntryTypes> made = make_disk_entry_types(s, node_bound, edge_bound);
  if (made) made_.store(made.release(), std::memory_order_release);
  state_.store(kDone, std::memory_order_release);
}

void DiskEntryTypesSlot::adopt(std::unique_ptr<DiskEntryTypes> bytes) {
  if (!bytes) return;
  std::uint8_t none = kNone;
  if (!state_.compare_exchange_strong(none, kBuilding, std::memory_order_acq_rel)) return;
  if (bytes->unchecked) {
    pending_.store(bytes.release(), std::memory_order_release);
    state_.store(kWaiting, std::memory_order_release);
    return;
  }
  made_.store(bytes.release(), std::memory_order_release);
  state_.store(kDone, std::memory_order_release);
}

const DiskEntryTypes* DiskEntryTypesSlot::check_waiting() const noexcept {
  // One caller checks; the others read the records meanwhile.
  std::uint8_t waiting = kWaiting;
  if (!state_.compare_exchange_strong(waiting, kBuilding, std::memory_order_acq_rel))
    return made_.load(std::memory_order_acquire);
  DiskEntryTypes* bytes = pending_.exchange(nullptr, std::memory_order_acq_rel);
  bool sound = false;
  try {
    sound = bytes != nullptr && disk_entry_types_check(*bytes);
  } catch (...) {
    sound = false;
  }
  if (sound) {
    bytes->unchecked = false;
    made_.store(bytes, std::memory_order_release);
    state_.store(kDone, std::memory_order_release);
    return bytes;
  }
  // A file that fails its digest is dropped: the walks make the bytes as without it.
  delete bytes;
  passed_.store(0, std::memory_order_relaxed);
  state_.store(kNone, std::memory_order_release);
  return nullptr;
}

}  // namespace tovlex
