// An order comparison or equality of a number column's cells with constants of the column's own
// kind, decided on the raw cells: an Int64 column against integers, a Float64 column against
// floats.
// The answer is the one the comparison of the cell's value gives (a null cell passes nothing, a
// NaN cell or bound compares with nothing), without making a value per cell. The cells are those
// of a heap column or of a disk graph's mapped column (read from any byte address).
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "engine/graph/storage/number_cells.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex {
class TypedColumn;
}

namespace tovlex::cypher {

struct NumberCellTest {
  // Row r's cell at byte r * 8: an int64 when `ints`, else a double.
  const std::uint8_t* cells = nullptr;
  bool ints = false;
  const std::uint8_t* nulls = nullptr;
  // The rows whose cell and null mark the column holds.
  std::uint32_t rows = 0;
  bool has_low = false;
  bool low_inclusive = true;
  bool has_high = false;
  bool high_inclusive = true;
  std::int64_t int_low = 0;
  std::int64_t int_high = 0;
  double float_low = 0.0;
  double float_high = 0.0;

  // Whether the cell of `row` passes; none for a row past the column's cells.
  std::optional<bool> passes(std::uint32_t row) const noexcept {
    if (row >= rows) return std::nullopt;
    if (nulls[row] != 0) return false;
    if (ints) {
      const std::int64_t v = CellArray<std::int64_t>{cells}[row];
      if (has_low && (low_inclusive ? v < int_low : v <= int_low)) return false;
      if (has_high && (high_inclusive ? v > int_high : v >= int_high)) return false;
      return true;
    }
    const double v = CellArray<double>{cells}[row];
    if (std::isnan(v)) return false;
    if (has_low && (low_inclusive ? v < float_low : v <= float_low)) return false;
    if (has_high && (high_inclusive ? v > float_high : v >= float_high)) return false;
    return true;
  }
};

// The test of `condition` (>, >=, <, <=, a range or an equality) on `column`, when the column holds Int64 or
// Float64 cells and every bound is of that kind (a NaN bound excluded); none otherwise.
std::optional<NumberCellTest> number_cell_test(const TypedColumn& column, const PropertyMatcher& condition);
// The same on a store's number cells (number_cells_of).
std::optional<NumberCellTest> number_cell_test(const NumberCells& cells, const PropertyMatcher& condition);

}  // namespace tovlex::cypher
