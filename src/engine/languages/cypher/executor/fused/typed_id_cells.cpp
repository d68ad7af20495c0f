/*
 * Describes a store's node ids as raw cells in one of two ways, from the mapped part's ids or from
 * the heap id column. The heap way copies nothing: the cells and null flags point into the
 * column's own arrays, so the result must not outlive them.
 */
#include "engine/languages/cypher/executor/fused/typed_id_cells.h"

#include <algorithm>
#include <bit>
#include <variant>

#include "engine/graph/storage/column_store.h"

namespace tovlex::cypher {

std::optional<NumberCells> id_number_cells(const ColumnStore& store) {
  // A write overlay's cells are asked before the columns: a scan of the columns alone refuses it.
  if (store.overlay) return std::nullopt;
  if (store.mapped) {
    const std::optional<IdCells> ids = mapped_id_cells_of(store);
    if (!ids) return std::nullopt;
    return NumberCells{ids->unique ? TypedColumnKind::UniqueId : TypedColumnKind::Int64, ids->cells, ids->nulls,
                       ids->rows};
  }
  // The heap integers are handed on as bytes, which match little-endian cells only on a host of
  // that order.
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  if (!store.id_column) return std::nullopt;
  NumberCells out;
  const auto fill = [&](TypedColumnKind kind, const auto& column) {
    out.kind = kind;
    out.cells = reinterpret_cast<const std::uint8_t*>(column.data.as_slice().data());
    out.nulls = column.nulls.as_slice().data();
    // The shortest length wins: 100 cells, 90 null flags and a row count of 95 give 90 rows, so no
    // covered row reads past either array.
    out.rows = static_cast<std::uint32_t>(
        std::min<std::uint64_t>({column.data.len(), column.nulls.len(), store.row_count}));
  };
  if (const auto* ints = std::get_if<FixedColumnData<std::int64_t>>(&store.id_column->data())) {
    fill(TypedColumnKind::Int64, *ints);
  } else if (const auto* uniques = std::get_if<FixedColumnData<std::uint32_t>>(&store.id_column->data())) {
    fill(TypedColumnKind::UniqueId, *uniques);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace tovlex::cypher
