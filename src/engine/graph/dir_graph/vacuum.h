// Vacuum: packing a graph's node and edge slots after deletions.
//
// Deletes leave vacant node and edge slots and column-store rows of removed nodes behind.
// DirGraph::vacuum rebuilds the in-memory graph with contiguous indexes (new indexes follow the
// old order), carries everything keyed by node or edge index over (type index, equality,
// composite and range indexes, secondary labels, time series, node and relationship embedding
// stores), builds the text indexes again over the new numbering, drops the lazy id maps and
// packs the column stores. DirGraph::maybe_auto_vacuum runs
// it when the fragmentation passes the graph's threshold. A disk graph is never vacuumed here;
// it has its own compaction.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace tovlex {

// The new index of an old slot that held nothing.
inline constexpr std::uint32_t kVacatedNode = std::numeric_limits<std::uint32_t>::max();

// Deletes below this many leftover slots or rows of every kind never trigger an auto-vacuum,
// whatever the ratio: a small graph is not worth renumbering.
inline constexpr std::uint64_t kAutoVacuumMinTombstones = 100;

struct VacuumResult {
  // One entry per old node slot up to the old node bound: the node's new index, or
  // kVacatedNode. Empty when nothing was compacted.
  std::vector<std::uint32_t> node_remap;
  // How many nodes the new graph received.
  std::uint64_t nodes_remapped = 0;

  bool compacted() const noexcept { return !node_remap.empty(); }
  bool operator==(const VacuumResult&) const = default;
};

// The fragmentation figures auto-vacuum decides on.
struct FragmentationMeasure {
  std::uint64_t node_tombstones = 0;
  std::uint64_t column_tombstones = 0;
  std::uint64_t edge_tombstones = 0;
  double node_ratio = 0.0;
  double column_ratio = 0.0;
  double edge_ratio = 0.0;
  // The largest of the three ratios.
  double ratio() const noexcept;
};

}  // namespace tovlex
