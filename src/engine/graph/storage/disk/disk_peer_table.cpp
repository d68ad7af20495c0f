// The per-type peer-count tables of a disk graph, read from its histogram once and shared.
#include "engine/graph/storage/disk/disk_graph.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tovlex {

std::shared_ptr<const CountMap> DiskGraph::peer_count_table(InternedKey type) const {
  // The histogram sections are replaced, never changed, when the counts change: a table read
  // from the sections the graph holds now is current, and holding them keeps their address
  // from being taken by later ones.
  const std::shared_ptr<const DiskSections> now = peer_sections_ ? peer_sections_ : sections_;
  PeerTables& tables = *peer_tables_;
  // Tables of earlier sections are let go of outside the lock.
  std::shared_ptr<const DiskSections> earlier;
  absl::flat_hash_map<std::uint64_t, std::shared_ptr<const CountMap>> stale;
  {
    std::lock_guard<std::mutex> hold(tables.lock);
    if (tables.from != now) {
      stale.swap(tables.by_type);
      earlier = std::exchange(tables.from, now);
    }
    auto it = tables.by_type.find(type.as_u64());
    if (it != tables.by_type.end()) return it->second;
  }
  const DiskSections& hist = *now;
  const std::span<const std::uint64_t> types = hist.peer_types.as_slice();
  auto at = std::lower_bound(types.begin(), types.end(), type.as_u64());
  auto table = std::make_shared<CountMap>();
  if (at != types.end() && *at == type.as_u64()) {
    const std::size_t k = static_cast<std::size_t>(at - types.begin());
    const std::uint64_t first = hist.peer_offsets.get(k);
    const std::uint64_t last = hist.peer_offsets.get(k + 1);
    table->reserve(static_cast<std::size_t>(last - first));
    for (std::uint64_t p = first; p < last; ++p)
      table->emplace(hist.peer_entries.get(2 * p), hist.peer_entries.get(2 * p + 1));
  }
  std::lock_guard<std::mutex> hold(tables.lock);
  if (tables.from != now) return table;
  return tables.by_type.try_emplace(type.as_u64(), std::move(table)).first->second;
}

}  // namespace tovlex
