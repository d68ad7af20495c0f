#include "engine/graph/storage/disk/disk_entry_types.h"

#include <new>
#include <span>

#include "engine/graph/storage/disk/disk_graph.h"

namespace tovlex {
namespace {

// The byte of every record below `edge_bound`: its type's, kVacant for a vacant record, kCheck
// for one joining nodes outside the sections. False when the types do not fit in a byte.
bool record_bytes(const DiskSections& s, std::uint64_t node_bound, std::uint64_t edge_bound,
                  DiskEntryTypes& out, std::vector<std::uint8_t>& bytes) {
  const std::span<const EdgeEndpoint> records = s.endpoints.as_slice();
  const std::uint64_t n = std::min<std::uint64_t>(edge_bound, records.size());
  bytes.assign(n, DiskEntryTypes::kVacant);
  std::uint8_t last = DiskEntryTypes::kVacant;
  InternedKey last_type;
  for (std::uint64_t e = 0; e < n; ++e) {
    const EdgeEndpoint ep = records[e];
    if (ep.tombstone()) continue;
    if (ep.source >= node_bound || ep.target >= node_bound) {
      bytes[e] = DiskEntryTypes::kCheck;
      continue;
    }
    if (last == DiskEntryTypes::kVacant || ep.connection_type != last_type) {
      const std::optional<std::uint8_t> known = out.code_of(ep.connection_type);
      if (known) {
        last = *known;
      } else {
        if (out.types.size() >= DiskEntryTypes::kMaxTypes) return false;
        last = static_cast<std::uint8_t>(out.types.size());
        out.types.push_back(ep.connection_type);
      }
      last_type = ep.connection_type;
    }
    bytes[e] = last;
  }
  return true;
}

std::vector<std::uint8_t> entry_bytes(const MmapOrVec<AdjacencyEntry>& entries,
                                      std::uint64_t node_bound,
                                      const std::vector<std::uint8_t>& records) {
  const std::span<const AdjacencyEntry> all = entries.as_slice();
  std::vector<std::uint8_t> out(all.size(), DiskEntryTypes::kVacant);
  for (std::size_t p = 0; p < all.size(); ++p) {
    const AdjacencyEntry a = all[p];
    if (a.edge == kNoIndex) continue;
    if (a.edge >= records.size() || a.peer >= node_bound) {
      out[p] = DiskEntryTypes::kCheck;
      continue;
    }
    out[p] = records[a.edge];
  }
  return out;
}

}  // namespace

const DiskEntryTypes* DiskEntryTypesSlot::get(const DiskSections& s, std::uint64_t node_bound,
                                              std::uint64_t edge_bound) const {
  if (const DiskEntryTypes* made = made_.load(std::memory_order_acquire)) return made;
  std::lock_guard<std::mutex> lock(mu_);
  if (tried_) return bytes_.get();
  tried_ = true;
  // Without room for the bytes the walks read the records as they did before.
  try {
    auto made = std::make_unique<DiskEntryTypes>();
    std::vector<std::uint8_t> records;
    if (!record_bytes(s, node_bound, edge_bound, *made, records)) return nullptr;
    made->out = entry_bytes(s.out_edges, node_bound, records);
    made->in = entry_bytes(s.in_edges, node_bound, records);
    bytes_ = std::move(made);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  made_.store(bytes_.get(), std::memory_order_release);
  return bytes_.get();
}

}  // namespace tovlex
