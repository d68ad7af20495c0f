/*
 * Serves a disk node that is a plain columnar row from the reader's own record and sends other
 * nodes to the backend, keeping the last type's column store between calls.
 */
#include "engine/graph/storage/node_view_reader.h"

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/graph_backend.h"

namespace tovlex {

NodeViewReader::NodeViewReader(const GraphBackend& backend)
    : backend_(backend), disk_(backend.as_disk()) {}

std::optional<NodeView> NodeViewReader::view(std::uint32_t i) {
  if (std::optional<NodeView> plain = plain_view(i)) return plain;
  return backend_.node_view(i);
}

std::optional<NodeView> NodeViewReader::plain_view(std::uint32_t i) {
  if (disk_ == nullptr) return std::nullopt;
  const std::optional<NodeSlot> slot = disk_->plain_node_slot(i);
  if (!slot) return std::nullopt;
  // Runs of one type skip the map lookup, and a type without a store is remembered as null. The
  // kept pointer relies on the stores staying unchanged during the reader's use.
  if (!store_type_ || *store_type_ != slot->node_type) {
    const ColumnStoreMap& stores = disk_->column_stores();
    auto it = stores.find(slot->node_type);
    store_ = it == stores.end() ? nullptr : it->second.get();
    store_type_ = slot->node_type;
  }
  plain_.node_type = slot->node_type;
  plain_.properties = ColumnarRow{slot->row};
  return NodeView{&plain_, store_, store_ != nullptr ? slot->row : 0};
}

}  // namespace tovlex
