// Cell-level reads and writes of a column store used by the batch layer: one row's properties,
// one cell set by key, and the upkeep of the write overlay after a write.
#include "engine/graph/storage/column_store.h"

namespace tovlex {

namespace column_store {

// Keeps the overlay in step with one cell just written. A null is recorded when overflow or mapped
// data may still hold an older value for the cell; a later non-null write takes the entry out
// again.
void record_overlay_cell(ColumnStore& store, std::uint32_t row, std::uint16_t slot,
                         const Value& written) {
  if (written.is_null() && (store.has_overflow() || store.mapped)) {
    if (!store.overlay) store.overlay = make_arc<WriteOverlay>();
    // Membership is tested first, so make_mut is reached only when the overlay really changes.
    if (!store.overlay->contains(row, slot)) store.overlay.make_mut().insert(row, slot);
  } else if (store.overlay && store.overlay->contains(row, slot)) {
    store.overlay.make_mut().erase(row, slot);
  }
}

}  // namespace column_store

// Column cells come first, then older cells that are not shadowed. The output is cleared before
// the row check, so a tombstoned or out-of-range row yields an empty list.
void ColumnStore::read_row(std::uint32_t row, std::vector<KeyValue>& out) const {
  out.clear();
  if (row >= row_count || is_tombstoned(row)) return;
  const auto& keys = key_map->keys();
  for (std::size_t s = 0; s < keys.size() && s < columns.size(); ++s)
    if (auto v = columns[s]->get(row)) out.emplace_back(keys[s], std::move(*v));
  std::vector<KeyValue> older =
      mapped ? mapped->row_properties(row)
             : OverflowStore::row_cells(overflow_offsets.get(), overflow_data.get(), row);
  for (auto& kv : older)
    if (!cell_is_shadowed(row, kv.first)) out.push_back(std::move(kv));
}

bool ColumnStore::set_by_key(std::uint32_t row, InternedKey key, const Value& v,
                             std::optional<std::string_view> declared_type) {
  if (row >= row_count) return false;
  dirty = true;
  auto slot = key_map->slot_of(key);
  // A new column takes the declared type when there is one, else a type derived from this first
  // value.
  if (!slot || *slot >= columns.size())
    slot = add_column(key, declared_type ? *declared_type : column_type_name_for(v));
  // A short column is padded with nulls up to row_count so that the row exists before it is set.
  TypedColumn& c = TypedColumn::make_unique_for(columns[*slot], v);
  while (c.len() < row_count) c.push_null();
  if (c.set(row, v) == SetResult::Refused) {
    // A refused value gets one retry after promotion, with the column fetched again from its slot.
    promote_column(*slot);
    if (columns[*slot].make_mut().set(row, v) == SetResult::Refused) return false;
  }
  column_store::record_overlay_cell(*this, row, *slot, v);
  return true;
}

}  // namespace tovlex
