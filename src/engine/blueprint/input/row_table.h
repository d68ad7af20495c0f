// The one shape in which every blueprint input reaches the build: text cells in a RowTable,
// served by an InputSource whatever the input's format (CSV, delimited text, XLSX sheet or a
// data frame handed in from Python). The build never sees the format; typing the text cells
// into a DataFrame happens later, per column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/util/function_ref.h"

namespace tovlex::blueprint {

// The text table of one input or one chunk of it. `rows`, `missing` and `row_numbers` have one
// entry per row; each row holds exactly one cell (and one flag) per column. A missing cell holds
// the empty text with its flag set to 1. Row numbers count the input's data rows from 1 and
// continue across chunks.
struct RowTable {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<std::uint8_t>> missing;
  std::vector<std::uint64_t> row_numbers;

  std::size_t row_count() const noexcept { return rows.size(); }
  // The first column of that name.
  std::optional<std::size_t> column_index(std::string_view name) const;
  // Rows [start, end) with their flags and numbers; start <= end <= row_count().
  RowTable slice(std::size_t start, std::size_t end) const;
  // Appends a row, padding a short one with missing cells and dropping cells beyond the last
  // column; a cell is missing exactly when its text is empty.
  void push_text_row(std::vector<std::string> cells, std::uint64_t row_number);
};

// Columns whose kind the source knows from typed cells; the others are typed from their text.
using DeclaredTypes = std::map<std::string, ColumnKind, std::less<>>;

using RowTableResult = std::variant<RowTable, std::string>;

// The chunks of one pass over an input, each a table of up to the chunk size rows (or the
// message of a failed read); nothing after the last row.
class RowChunks {
 public:
  virtual ~RowChunks() = default;
  virtual std::optional<RowTableResult> next() = 0;
};

using RowChunksResult = std::variant<std::unique_ptr<RowChunks>, std::string>;

// One declared input. Sources are shared between the build's threads and taken by const
// reference; whatever state a source loads lazily guards itself.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // The path as written in the blueprint (a frame: the input's name), for messages.
  virtual std::string name() const = 0;
  // The file's size when it is a file that reports one.
  virtual std::optional<std::uint64_t> size_bytes() const = 0;
  // Whether the input may be read in chunks instead of one whole load.
  virtual bool supports_streaming() const = 0;
  // A new table of every data row.
  virtual RowTableResult load() const = 0;
  // Chunks of at most `chunk_size` rows (0 counts as 1), numbered on from chunk to chunk.
  virtual RowChunksResult chunks(std::uint64_t chunk_size) const = 0;
  virtual DeclaredTypes declared_types() const = 0;
  // Warnings gathered while loading (reported once the build's loading is over).
  virtual std::vector<std::string> warnings() const = 0;
  // Visits the present cells of the named columns, row by row and in request order, as
  // (position in `names`, text); names that are not columns yield nothing; the visit stops when
  // the callback answers false. Builds no table.
  virtual std::optional<std::string> for_each_cell(
      const std::vector<std::string>& names,
      FunctionRef<bool(std::size_t, std::string_view)> visit) const = 0;
};

// Walks a table held in memory the way for_each_cell asks.
void visit_table_cells(const RowTable& table, const std::vector<std::string>& names,
                       FunctionRef<bool(std::size_t, std::string_view)> visit);

// Chunks cut from a table held in memory (a chunk size of 0 counts as 1).
std::unique_ptr<RowChunks> table_chunks(std::shared_ptr<const RowTable> table,
                                        std::uint64_t chunk_size);

}  // namespace tovlex::blueprint
