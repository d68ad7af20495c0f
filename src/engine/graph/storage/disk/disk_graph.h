// DiskGraph: the disk-backed graph behind the Disk backend variant.
//
// Nodes are 16-byte slots (type, row in the type's column store, flags) and their fields live in
// the column stores; edges are endpoint records plus compressed-sparse-row adjacency built when
// the graph was written, with overflow lists for edges added since. Writes collect in pending
// maps and reach the stores in one step (apply_pending_writes).
//
// This header fixes the operations the storage backend dispatches to. The storage itself (the
// sections, the mapped arrays, the pending maps and the pinned-record queue) lands with the disk
// graph's own files; until then a DiskGraph cannot be constructed, so the Disk branches of the
// backend are never reached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "engine/graph/storage/edge_iter.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/node_record.h"
#include "engine/util/deadline.h"

namespace tovlex {

struct NodeSlot {
  InternedKey node_type;
  std::uint32_t row = 0;
  std::uint32_t flags = 0;  // bit 0: live
  bool live() const noexcept { return (flags & 1u) != 0; }
};

// A removed edge reads as source and target 0xFFFFFFFF, connection type 0.
struct EdgeEndpoint {
  std::uint32_t source = kNoIndex;
  std::uint32_t target = kNoIndex;
  InternedKey connection_type;
  bool tombstone() const noexcept { return source == kNoIndex; }
};

class DiskGraph {
 public:
  DiskGraph(const DiskGraph&) = delete;
  DiskGraph& operator=(const DiskGraph&) = delete;
  ~DiskGraph();

  // ---- nodes ----
  // Node-slot array plus appended slots.
  std::uint64_t node_slot_capacity() const;
  NodeSlot node_slot(std::uint32_t i) const;
  std::uint64_t node_count() const;
  std::optional<NodeData> node_record(std::uint32_t i) const;
  // Keeps a materialised record alive for the readers pinned now; a stable reference.
  const NodeData& pin_node_record(NodeData record) const;
  NodeData* materialize_node_mut(std::uint32_t i);
  const ColumnStoreMap& column_stores() const;
  ColumnStoreMap& column_stores_mut();

  // ---- edges ----
  std::uint64_t edge_count() const;
  // Edge walks and existence checks are bounded by this high-water mark, never by the live
  // edge count.
  std::uint32_t next_edge_index() const;
  EdgeEndpoint edge_endpoint(std::uint32_t e) const;
  // The edge's record, pinned like a node record.
  const EdgeData& edge_properties(std::uint32_t e) const;
  EdgeCursor::DiskStep edge_iter(std::uint32_t i, Direction d) const;
  std::uint64_t edges_of_node_filtered(std::uint32_t i, const EdgeCountFilter& f,
                                       const Deadline& deadline) const;

  // ---- changes ----
  std::uint32_t add_node(NodeData record);
  std::uint32_t add_edge(std::uint32_t source, std::uint32_t target, EdgeData record);
  std::optional<NodeData> remove_node(std::uint32_t i);
  std::optional<EdgeData> remove_edge(std::uint32_t e);
  EdgeData* edge_data_mut(std::uint32_t e);
  void apply_pending_writes();

  // (out-edge entries file-mapped, edge-property overlay entries).
  std::pair<bool, std::uint64_t> mode_info() const;
  // A reader registration that keeps pinned records alive while it lives.
  std::shared_ptr<void> pin_guard() const;

 private:
  DiskGraph();
};

}  // namespace tovlex
