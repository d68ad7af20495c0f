/*
 * Finds the number columns that a scan may walk as raw arrays, and gives none whenever such an
 * array might not be the whole answer for a row. number_cells_of turns away stores with a write
 * overlay or heap overflow, then picks the mapped or the heap test; mapped_id_cells_of checks the
 * saved ids in a like manner. The results are bare pointers into the store's memory, so they must
 * not outlive the columns behind them.
 */
#include "engine/graph/storage/number_cells.h"

#include <algorithm>
#include <bit>
#include <variant>

#include "engine/graph/storage/column_store.h"

namespace tovlex {
namespace {

// The smallest count bounds the scan, so no index runs past the values or the flags: 100 values,
// 90 flags and a limit of 120 give 90. The limit has 32 bits, so the cast loses nothing.
std::uint32_t rows_of(std::uint64_t a, std::uint64_t b, std::uint32_t limit) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>({a, b, limit}));
}

std::optional<NumberCells> heap_cells(const ColumnStore& store, InternedKey key) {
  const std::optional<std::uint16_t> slot = store.key_map->slot_of(key);
  // A key may have a slot past the end of the columns, or one with no column in it; both give
  // none.
  if (!slot || *slot >= store.columns.size() || !store.columns[*slot]) return std::nullopt;
  const ColumnData& data = store.columns[*slot]->data();
  NumberCells out;
  if (const auto* ints = std::get_if<FixedColumnData<std::int64_t>>(&data)) {
    out.kind = TypedColumnKind::Int64;
    out.cells = reinterpret_cast<const std::uint8_t*>(ints->data.as_slice().data());
    out.nulls = ints->nulls.as_slice().data();
    out.rows = rows_of(ints->data.len(), ints->nulls.len(), store.row_count);
  } else if (const auto* floats = std::get_if<FixedColumnData<double>>(&data)) {
    out.kind = TypedColumnKind::Float64;
    out.cells = reinterpret_cast<const std::uint8_t*>(floats->data.as_slice().data());
    out.nulls = floats->nulls.as_slice().data();
    out.rows = rows_of(floats->data.len(), floats->nulls.len(), store.row_count);
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<NumberCells> mapped_cells(const ColumnStore& store, InternedKey key) {
  // The mapped file holds its numbers little-endian.
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  const MappedColumnStore& mapped = *store.mapped;
  // A heap column of the key stands before the mapped one for the rows it holds.
  const std::optional<std::uint16_t> slot = store.key_map->slot_of(key);
  if (slot && *slot < store.columns.size() && store.columns[*slot]) return std::nullopt;
  // An overflow cell of a row may hold the key where its column cell is null.
  if (mapped.layout().has_overflow && mapped.overflow_regions()) return std::nullopt;
  const ColRef* ref = mapped.column_ref(key);
  if (ref == nullptr || ref->kind != ColRef::Kind::Fixed) return std::nullopt;
  const MappedFixedColumn& column = mapped.layout().fixed_cols[ref->index];
  // Code 0 is taken as int64 and 1 as float64; a column with another code, or without one, is left
  // to the general read.
  if (!column.type_code || (*column.type_code != 0 && *column.type_code != 1)) return std::nullopt;
  if (column.nulls.len == 0) return std::nullopt;  // no values at all: left to the general read
  NumberCells out;
  out.kind = *column.type_code == 0 ? TypedColumnKind::Int64 : TypedColumnKind::Float64;
  out.cells = mapped.layout_region(column.data).data();
  out.nulls = mapped.layout_region(column.nulls).data();
  // With 1000 rows in the mapped part and 1010 in the store, 1000 are covered.
  out.rows = std::min(mapped.row_count(), store.row_count);
  return out;
}

}  // namespace

std::optional<NumberCells> number_cells_of(const ColumnStore& store, InternedKey key) {
  if (store.overlay || store.has_overflow() || !store.key_map) return std::nullopt;
  return store.mapped ? mapped_cells(store, key) : heap_cells(store, key);
}

std::optional<IdCells> mapped_id_cells_of(const ColumnStore& store) {
  // The mapped file holds its numbers little-endian.
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  if (!store.mapped) return std::nullopt;
  const MappedColumnLayout& layout = store.mapped->layout();
  if (layout.id_is_string) return std::nullopt;
  const MappedFixedColumn& column = layout.id_fixed;
  // Ids are taken with code 0 (int64, 8 bytes a row) or 2 (unique id, 4 bytes a row); the flag set
  // below tells IdCells::at which width to step by.
  if (!column.type_code || (*column.type_code != 0 && *column.type_code != 2) || column.nulls.len == 0)
    return std::nullopt;
  IdCells out;
  out.unique = *column.type_code == 2;
  out.cells = store.mapped->layout_region(column.data).data();
  out.nulls = store.mapped->layout_region(column.nulls).data();
  out.rows = std::min(store.mapped->row_count(), store.row_count);
  return out;
}

}  // namespace tovlex
