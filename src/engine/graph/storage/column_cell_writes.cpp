// Cell-level reads and writes of a column store used by the batch layer: one row's properties,
// one cell set by key, and the upkeep of the write overlay after a write.
#include "engine/graph/storage/column_cell_writes.h"

#include <array>
#include <utility>

#include "engine/graph/storage/column_store.h"

namespace tovlex {

// Two names are aliases: "Boolean" gives "bool" and "DateTime" gives "date". The returned view
// points into the static table, not into the argument, so it outlives the caller's string.
std::optional<std::string_view> declared_column_type(std::string_view declared) noexcept {
  struct Entry {
    std::string_view declared;
    std::string_view column;
  };
  static constexpr std::array<Entry, 8> kTable{{{"int64", "int64"},
                                                {"float64", "float64"},
                                                {"uniqueid", "uniqueid"},
                                                {"string", "string"},
                                                {"bool", "bool"},
                                                {"boolean", "bool"},
                                                {"date", "date"},
                                                {"datetime", "date"}}};
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const Entry& e : kTable) {
    // Equal lengths are what keep the character loop inside both strings.
    if (e.declared.size() != declared.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < declared.size() && same; ++i)
      same = lower(declared[i]) == e.declared[i];
    if (same) return e.column;
  }
  return std::nullopt;
}

namespace column_store {

// Brings the overlay into line with a cell that was just written. A Null is recorded only if the
// store has an overflow or mapped part, where an older value could show through; otherwise a
// record left for the cell is dropped. The contains tests come before make_mut, so a write that
// changes nothing leaves the overlay alone.
void record_overlay_cell(ColumnStore& store, std::uint32_t row, std::uint16_t slot,
                         const Value& written) {
  if (written.is_null() && (store.has_overflow() || store.mapped)) {
    if (!store.overlay) store.overlay = make_arc<WriteOverlay>();
    if (!store.overlay->contains(row, slot)) store.overlay.make_mut().insert(row, slot);
  } else if (store.overlay && store.overlay->contains(row, slot)) {
    store.overlay.make_mut().erase(row, slot);
  }
}

bool set_in_column(ColumnStore& store, std::uint32_t row, std::uint16_t slot, const Value& v) {
  if (row >= store.row_count || slot >= store.columns.size()) return false;
  store.dirty = true;
  // A column may be shorter than the store, so it is padded with nulls until the row exists: with
  // 3 cells in a store of 5 rows, two nulls go in before row 4 can be set.
  TypedColumn& c = TypedColumn::make_unique_for(store.columns[slot], v);
  while (c.len() < store.row_count) c.push_null();
  if (c.set(row, v) == SetResult::Refused) {
    // Promotion may put another column in the slot, so the retry fetches it from the store again
    // instead of using c.
    store.promote_column(slot);
    if (slot < store.columns.size() &&
        store.columns[slot].make_mut().set(row, v) == SetResult::Refused)
      return false;
  }
  // Comes after the cell has been accepted, so a refused write leaves the overlay as it was.
  record_overlay_cell(store, row, slot, v);
  return true;
}

bool has_property(const ColumnStore& store, std::uint32_t row, InternedKey key) {
  if (row >= store.row_count || store.is_tombstoned(row)) return false;
  if (auto slot = store.key_map->slot_of(key); slot && *slot < store.columns.size()) {
    // An empty or null cell does not settle the answer, since an older value may sit outside the
    // heap column; the full lookup below decides.
    if (auto v = store.columns[*slot]->get(row); v && !v->is_null()) return true;
  }
  ValueRef v = store.get(row, key);
  return v.has_value() && !v->is_null();
}

std::optional<std::string_view> mapped_column_kind(const ColumnStore& store, InternedKey key) {
  if (!store.mapped) return std::nullopt;
  const MappedColumnLayout& layout = store.mapped->layout();
  for (const auto& [k, ref] : layout.col_map) {
    if (k != key) continue;
    if (ref.kind == ColRef::Kind::Str) return std::string_view("string");
    // An index past the fixed columns, or a column without a type code, gives no kind, and the
    // caller falls back to the written value.
    if (ref.index >= layout.fixed_cols.size() || !layout.fixed_cols[ref.index].type_code)
      return std::nullopt;
    // The stored type code is an index into this list, so the order must not change: code 1 reads
    // as "float64", and a code of 5 or more gives no kind.
    static constexpr std::string_view kFixed[] = {"int64", "float64", "uniqueid", "bool", "date"};
    const std::uint8_t code = *layout.fixed_cols[ref.index].type_code;
    if (code < std::size(kFixed)) return kFixed[code];
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<KeyValue> row_properties(const ColumnStore& store, std::uint32_t row) {
  std::vector<KeyValue> out;
  store.read_row(row, out);
  return out;
}

}  // namespace column_store

// Builds the row in two passes, heap column cells first and older cells after them. The output is
// cleared before the row check, so a removed or out-of-range row leaves it empty.
void ColumnStore::read_row(std::uint32_t row, std::vector<KeyValue>& out) const {
  out.clear();
  if (row >= row_count || is_tombstoned(row)) return;
  const auto& keys = key_map->keys();
  for (std::size_t s = 0; s < keys.size() && s < columns.size(); ++s)
    if (auto v = columns[s]->get(row); v && !v->is_null()) out.emplace_back(keys[s], std::move(*v));
  // Older cells come from one place only: the mapped part if the store has one, else the overflow
  // heap.
  std::vector<KeyValue> older =
      mapped ? mapped->row_properties(row)
             : OverflowStore::row_cells(overflow_offsets.get(), overflow_data.get(), row);
  // Without this check a key that was written again could be listed twice, and a cleared one could
  // come back with its old value.
  for (auto& kv : older)
    if (!cell_is_shadowed(row, kv.first)) out.push_back(std::move(kv));
}

bool ColumnStore::set_by_key(std::uint32_t row, InternedKey key, const Value& v,
                             std::optional<std::string_view> declared_type) {
  // Checked before anything else, so a write past the last row does not add a column.
  if (row >= row_count) return false;
  auto slot = key_map->slot_of(key);
  if (!slot || *slot >= columns.size()) {
    // A declared type only decides the kind when it names a column kind; otherwise the value
    // does, exactly as for an undeclared property.
    std::optional<std::string_view> kind =
        declared_type ? declared_column_type(*declared_type) : std::nullopt;
    if (!kind) kind = column_store::mapped_column_kind(*this, key);
    // The kind is chosen in order: declared type, mapped column, written value. A declared
    // "DateTime" makes a "date" column at once; an unknown name is ignored, so a key with a mapped
    // "int64" column gets "int64" whatever the value is. A value that does not fit is left to
    // set_in_column, which promotes the column.
    slot = add_column(key, kind ? *kind : column_type_name_for(v));
  }
  return column_store::set_in_column(*this, row, *slot, v);
}

}  // namespace tovlex
