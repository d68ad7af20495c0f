// DataFrame: the in-memory table of named, typed columns that every bulk path (the Python
// loaders, the blueprint build, the JSON records loader) fills before rows become graph data.
//
// Each column stores its cells in a compact vector of its kind's own storage type rather than
// as general Values; every cell is optional (absent = missing, which is not the same as Null:
// each reader decides what a missing cell means). The frame keeps its columns in order and a
// hash index from column name to position. Errors are returned as message texts and leave the
// frame as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/util/arc.h"

namespace tovlex {

// The column kinds; the numeric code is the position (0 to 8).
enum class ColumnKind : std::uint8_t {
  UniqueId = 0,
  Int64 = 1,
  Float64 = 2,
  String = 3,
  Boolean = 4,
  Date = 5,       // a calendar date
  Timestamp = 6,  // a date and time of day, no zone
  List = 7,
  Map = 8,
};

std::string_view column_kind_name(ColumnKind kind) noexcept;

// Cell vectors by kind; the variant's alternative index is the kind's code.
using FrameCells = std::variant<std::vector<std::optional<std::uint32_t>>,  // UniqueId
                                std::vector<std::optional<std::int64_t>>,   // Int64
                                std::vector<std::optional<double>>,         // Float64
                                std::vector<std::optional<std::string>>,    // String
                                std::vector<std::optional<bool>>,           // Boolean
                                std::vector<std::optional<Date>>,           // Date
                                std::vector<std::optional<Timestamp>>,      // Timestamp
                                std::vector<std::optional<ValueList>>,      // List
                                std::vector<std::optional<Arc<PropMap>>>>;  // Map

// The cell vector type of a kind: CellsOf<ColumnKind::Int64> is std::vector<std::optional<int64_t>>.
template <ColumnKind K>
using CellsOf = std::variant_alternative_t<static_cast<std::size_t>(K), FrameCells>;

inline ColumnKind cells_kind(const FrameCells& cells) noexcept {
  return static_cast<ColumnKind>(cells.index());
}
std::size_t cells_size(const FrameCells& cells) noexcept;
// An empty cell vector of the kind.
FrameCells empty_cells(ColumnKind kind);

struct FrameColumn {
  FrameCells cells;
  std::string name;
  ColumnKind kind = ColumnKind::Int64;

  std::size_t size() const noexcept { return cells_size(cells); }
};

// Name lookups with a std::string_view key (this Abseil's own string_view is not the std one).
struct FrameNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};
struct FrameNameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

class DataFrame;
// A frame or the message that says why it could not be built.
using DataFrameResult = std::variant<DataFrame, std::string>;

class DataFrame {
 public:
  DataFrame() = default;

  // Columns with the given names and kinds, in order, each without cells. A repeated name keeps
  // both columns; the index points at the later one.
  static DataFrame with_schema(std::vector<std::pair<std::string, ColumnKind>> schema);
  // A frame of ready columns, in order, their names indexed (a repeated name: the later one).
  static DataFrame from_columns(std::vector<FrameColumn> columns);
  // Infers each column's kind from the values in it and fills typed cells (see the .cpp). Every
  // row must hold one value per name.
  static DataFrameResult from_rows(std::vector<std::string> names,
                                   std::vector<std::vector<Value>> rows);
  // The same kinds and cells from the values column by column (one list per name, all of one
  // length: "Column {} has {} values but expected {} rows" otherwise).
  static DataFrameResult from_value_columns(std::vector<std::string> names,
                                            std::vector<std::vector<Value>> columns);

  // Appends a column. Fails, leaving the frame unchanged, when the name exists ("Column {}
  // already exists"), the cells are of another kind ("Data type mismatch for column {}") or
  // their count differs from the frame's row count ("Column {} has {} rows but the DataFrame
  // has {} rows"); a frame without columns accepts any count.
  std::optional<std::string> add_column(std::string name, ColumnKind kind, FrameCells cells);
  // Appends a column of row_count() copies of `value`, through add_column.
  std::optional<std::string> add_constant_column(std::string name, Value value);

  // Drops the cells of one column (its name and kind stay), for a caller that has read the
  // column for the last time and wants its memory back before more work. row_count() follows
  // the first column, so a caller that still needs it reads it first. Nothing for a position
  // past the last column.
  void release_cells(std::size_t column);

  // The cell as a Value; nothing for a missing cell or a row past the column's end.
  static std::optional<Value> value_at(const FrameColumn& column, std::size_t row);
  std::optional<Value> value_by_name(std::size_t row, std::string_view name) const;

  // The first column's cell count; 0 without columns.
  std::size_t row_count() const noexcept;
  std::size_t column_count() const noexcept { return columns_.size(); }
  std::optional<std::size_t> column_position(std::string_view name) const;
  std::optional<ColumnKind> column_kind(std::string_view name) const;
  std::vector<std::string> column_names() const;
  const std::vector<FrameColumn>& columns() const noexcept { return columns_; }

 private:
  std::vector<FrameColumn> columns_;
  absl::flat_hash_map<std::string, std::size_t, FrameNameHash, FrameNameEq> index_;
};

}  // namespace tovlex
