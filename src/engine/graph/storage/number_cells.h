// NumberCells: one number property of a column store as plain arrays, for scans that test and
// fold its cells without a read per row.
//
// The arrays are the property's whole answer for every row below `rows`: a cell whose null flag
// is 0 holds the row's value and any other flag means the row has none. That holds for an Int64
// or Float64 heap column of a store without a mapped part, overflow cells or write overlay, and
// for an int64 or float64 column of a disk graph's mapped part when the store holds nothing that
// could stand before or beside it for the key: no heap column of the key, no write overlay, and
// no overflow cells (of the heap or the mapped part). Rows at or past `rows` (a disk graph's nodes
// added since its columns were written) are not covered; readers take them the general way.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/typed_column.h"

namespace tovlex {

class ColumnStore;

// Cells of one fixed-width kind from any byte address: a mapped column file does not align its
// columns to their element size.
template <class T>
struct CellArray {
  const std::uint8_t* bytes = nullptr;
  T operator[](std::size_t i) const noexcept {
    T x;
    std::memcpy(&x, bytes + i * sizeof(T), sizeof(T));
    return x;
  }
};

struct NumberCells {
  TypedColumnKind kind = TypedColumnKind::Int64;  // Int64 or Float64
  const std::uint8_t* cells = nullptr;            // row r at byte r * 8
  const std::uint8_t* nulls = nullptr;            // one flag per row, 0 = present
  std::uint32_t rows = 0;

  CellArray<std::int64_t> ints() const noexcept { return {cells}; }
  CellArray<double> floats() const noexcept { return {cells}; }
};

// The arrays of `key` in `store`, when they are its whole answer as described above.
std::optional<NumberCells> number_cells_of(const ColumnStore& store, InternedKey key);

// The ids of a store's mapped part as a plain array, when they are numbers: unique ids (4 bytes
// a row) or whole numbers (8 bytes a row). They are the ids its nodes read while each is just its
// saved row. Rows at or past `rows` are not covered.
struct IdCells {
  bool unique = false;                 // uint32 unique ids, else int64
  const std::uint8_t* cells = nullptr;
  const std::uint8_t* nulls = nullptr;  // one flag per row, 0 = present
  std::uint32_t rows = 0;

  // The id of `row` as the bits of an int64, or none.
  std::optional<std::int64_t> at(std::uint32_t row) const noexcept {
    if (nulls[row] != 0) return std::nullopt;
    if (unique) return CellArray<std::uint32_t>{cells}[row];
    return CellArray<std::int64_t>{cells}[row];
  }
};
std::optional<IdCells> mapped_id_cells_of(const ColumnStore& store);

}  // namespace tovlex
