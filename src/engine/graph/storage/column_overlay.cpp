#include "engine/graph/storage/column_overlay.h"

#include "engine/datatypes/hashing.h"
#include "engine/graph/storage/column_store.h"

namespace tovlex {

std::size_t OverlayCellHash::operator()(OverlayCell c) const noexcept {
  static const SipKey key = SipKey::random();
  SipHasher13 h(key);
  h.write_u32(c.row);
  h.write_u32(c.slot);
  return static_cast<std::size_t>(h.finish());
}

void WriteOverlay::truncate_rows(std::uint32_t rows) {
  absl::erase_if(cells_, [&](OverlayCell c) { return c.row >= rows; });
}

bool ColumnStore::overlay_has_cell(const ColumnKeyMap& key_map, const Arc<WriteOverlay>& overlay,
                                   std::uint32_t row, InternedKey key) {
  if (!overlay || key_map.empty()) return false;
  // A key without a slot was never written through a column, so no cell of it was cleared.
  auto slot = key_map.slot_of(key);
  if (!slot) return false;
  if (overlay->empty()) return false;
  return overlay->contains(row, *slot);
}

}  // namespace tovlex
