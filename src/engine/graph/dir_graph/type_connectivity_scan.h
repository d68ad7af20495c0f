// One pass over every live relationship that counts the (source type, connection type, target
// type) combinations: the rows of the graph's type connectivity cache. Per-connection-type counts
// and endpoint types are derived from these rows by their readers, never by another scan.
//
// A disk graph is counted in parallel over ranges of relationship indices on the query pool,
// each range into a map of its own, with the kernel told that the mapped endpoint section is
// read front to back (and given its pages back afterwards). Every other storage is one pass on
// the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/graph_caches.h"

namespace tovlex {

class DirGraph;
class GraphBackend;

// Every live node's type as a small code in one dense array: per-edge lookups of both ends stay
// in cache, where reading the node records would miss on nearly every edge.
class NodeTypeTable {
 public:
  // Nothing when the graph has more node types than the codes can tell apart.
  static std::optional<NodeTypeTable> build(const GraphBackend& backend);
  // 0 for a vacant or unknown slot, else 1 + the type's position in keys().
  std::uint16_t code(std::uint32_t node) const noexcept {
    return node < codes_.size() ? codes_[node] : 0;
  }
  InternedKey key(std::uint16_t code) const noexcept { return keys_[code - 1]; }

 private:
  std::vector<std::uint16_t> codes_;
  std::vector<InternedKey> keys_;
};

// The rows, largest count first; equal counts by (source, connection, target) name, so the
// order repeats from one process to the next. Relationships with a vacant endpoint are left out.
std::vector<TypeConnectivity> type_connectivity_scan(const DirGraph& graph);

namespace type_connectivity {

// Relationships a disk range holds at least; smaller graphs are one range.
inline constexpr std::uint64_t kMinRangeEdges = 1'048'576;

// The ranges [begin, end) that `total` relationship indices are split into on a pool of
// `threads` workers: max(total / threads, kMinRangeEdges) indices each, the last one shorter.
std::vector<std::pair<std::uint32_t, std::uint32_t>> edge_ranges(std::uint64_t total,
                                                                std::uint64_t threads);

}  // namespace type_connectivity

}  // namespace tovlex
