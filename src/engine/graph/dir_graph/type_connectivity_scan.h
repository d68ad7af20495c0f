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
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/graph_caches.h"

namespace tovlex {

class DirGraph;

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
