/*
 * Ties one property of one node type to that type's column cells at construction, then turns nodes
 * into rows of those cells. Construction sets one of two node lookups, in-memory records or disk
 * slots, and every early return leaves cells_ empty. row_of reads cells_ unchecked, so usable()
 * must hold before it is called.
 */
#include "engine/languages/cypher/executor/fused/node_type_cells.h"

#include <string>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/disk/disk_graph.h"

namespace tovlex::cypher {

NodeTypeCells::NodeTypeCells(const DirGraph& g, std::string_view type_name, std::string_view property)
    : type_(InternedKey::from_name(type_name)) {
  const std::string_view resolved = g.resolve_property_alias(type_name, property);
  // These answer from the record or the type before any stored property of the name.
  if (resolved == "title" || resolved == "id") return;
  const GraphBackend& inner = g.backend.innermost();
  disk_ = inner.as_disk();
  if (disk_ == nullptr) {
    // A backend that is neither disk, memory nor mapped has no node lookup here, so the object
    // stays unusable.
    if (inner.as_memory() == nullptr && inner.as_mapped() == nullptr) return;
    records_ = &inner.as_stable_digraph();
  }
  const Arc<ColumnStore>* store = g.backend.column_store_for_type(type_);
  if (store == nullptr || !*store) return;
  cells_ = number_cells_of(**store, InternedKey::from_name(resolved));
}

std::optional<std::uint32_t> NodeTypeCells::row_of(std::uint32_t node) const {
  std::uint32_t row = 0;
  if (records_ != nullptr) {
    const NodeData* record = records_->node_weight(node);
    if (record == nullptr || record->node_type != type_ || !record->is_columnar()) return std::nullopt;
    row = record->row();
  } else {
    const std::optional<NodeSlot> slot = disk_->plain_node_slot(node);
    if (!slot || slot->node_type != type_) return std::nullopt;
    row = slot->row;
  }
  // The range test comes first to keep the nulls read in bounds: with 10 rows, row 10 is refused
  // before nulls[10].
  if (row >= cells_->rows || cells_->nulls[row] != 0) return std::nullopt;
  return row;
}

}  // namespace tovlex::cypher
