// ForkedGraph: writes to a memory graph that other snapshots still share, kept in an overlay.
//
// The base is never written through the fork. Appended nodes and base records copied in for a
// change live in `overlay`; the fork has its own map of column stores (a copy of the base's map
// when the fork was made, entries shared until written). The k-th node appended gets the index
// base node bound + k. Changes the overlay cannot express (edge changes, node removal) first
// turn the fork back into a plain memory graph (GraphBackend::flatten_fork).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/node_view.h"

namespace tovlex {

class ForkedGraph {
 public:
  std::vector<std::uint32_t> freed_nodes;
  std::vector<std::uint32_t> freed_edges;
  bool holes_tracked = true;
  Arc<MemoryGraph> base;
  absl::flat_hash_map<std::uint32_t, NodeData> overlay;
  ColumnStoreMap column_stores;
  std::optional<RollbackJournal> journal;
  std::uint32_t appended = 0;

  // A fork over a shared memory graph: stacks and flag copied, overlay empty, the store map
  // copied with its stores shared.
  explicit ForkedGraph(Arc<MemoryGraph> base_graph);
  ForkedGraph(const ForkedGraph& o);  // no journal in the copy

  std::uint32_t base_node_bound() const { return base->node_bound(); }

  const NodeData* node_record(std::uint32_t i) const;
  std::optional<NodeView> node_view(std::uint32_t i) const;
  const ColumnStore* find_store(InternedKey type) const noexcept {
    auto it = column_stores.find(type);
    return it == column_stores.end() ? nullptr : it->second.get();
  }

  std::uint32_t add_node(NodeData record);
  // The overlay entry of i, copying the base's record in first; none for a vacant or
  // out-of-range index.
  NodeData* node_record_for_change(std::uint32_t i);

  void journal_node_preimage(std::uint32_t i);
  void journal_property_preimage(std::uint32_t i, std::span<const InternedKey> keys);

  void set_node_property(std::uint32_t i, InternedKey key, Value v);
  void set_node_title(std::uint32_t i, Value t);
  void replace_node_properties(std::uint32_t i, std::vector<KeyValue> list);
  void set_node_property_if_absent(std::uint32_t i, InternedKey key, Value v);

  // Moves the fork's changes into `target` (the base itself or a copy of it) and leaves the fork
  // empty.
  void apply_overlay(MemoryGraph& target);
};

}  // namespace tovlex
