/*
 * Turns general Values into typed columns and reads the cells back as Values. Rows are transposed
 * into value columns; each column is then scanned once to choose its kind and a second time to
 * convert its values into cells of that kind. columns_ and index_ have to agree on positions, and
 * only from_columns and add_column write them both. The kind stored in a column has to match the
 * alternative its cell variant holds, which is why empty vectors come from empty_cells.
 */
#include "engine/datatypes/data_frame.h"

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/datatypes/value_text.h"

namespace tovlex {

namespace {

// Exclusive upper bound for an integer stored in a 32-bit id cell: 4294967295 fits, 4294967296
// does not.
constexpr std::uint64_t kUniqueIdLimit = std::uint64_t{1} << 32;

// Value-class bits of the kind inference.
constexpr std::uint16_t kBitUniqueId = 1;
constexpr std::uint16_t kBitInt64 = 2;
constexpr std::uint16_t kBitFloat64 = 4;
constexpr std::uint16_t kBitString = 8;
constexpr std::uint16_t kBitBoolean = 16;
constexpr std::uint16_t kBitDate = 32;
constexpr std::uint16_t kBitTimestamp = 64;
constexpr std::uint16_t kBitList = 128;
constexpr std::uint16_t kBitMap = 256;
constexpr std::uint16_t kBitOther = 512;

// Each class has its own bit, so or-ing the bits of a column records which classes occur in it,
// whatever their order or number. Null and NodeRef add nothing because they become missing cells
// and must not sway the kind.
std::uint16_t class_bit(const Value& v) noexcept {
  switch (v.tag()) {
    case ValueTag::UniqueId: return kBitUniqueId;
    case ValueTag::Int64: return kBitInt64;
    case ValueTag::Float64: return kBitFloat64;
    case ValueTag::String: return kBitString;
    case ValueTag::Boolean: return kBitBoolean;
    case ValueTag::DateTime: return kBitDate;
    case ValueTag::Timestamp: return kBitTimestamp;
    case ValueTag::List: return kBitList;
    case ValueTag::Map: return kBitMap;
    case ValueTag::Null:
    case ValueTag::NodeRef: return 0;
    // These have no column kind of their own. Alone they make a String column of their texts; next
    // to a list they are wrapped into lists.
    case ValueTag::Point:
    case ValueTag::Duration:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path: return kBitOther;
  }
  return kBitOther;
}

// Chooses the narrowest kind that takes the whole mix. The order of the tests matters: single
// classes and the numeric and date mixes come first, then anything with a list, and text is the
// last resort.
ColumnKind kind_of_mask(std::uint16_t mask, bool ids_fit) noexcept {
  // No value decided the kind: the column is empty or holds only Null and NodeRef.
  if (mask == 0) return ColumnKind::Int64;
  if (mask == kBitUniqueId) return ColumnKind::UniqueId;
  if (mask == kBitInt64) return ColumnKind::Int64;
  // The only place where ids_fit counts. Id 3 with integer 5 stays UniqueId, id 3 with integer -1
  // becomes Int64, and a column of plain integers is Int64 even if all of them would fit.
  if (mask == (kBitUniqueId | kBitInt64)) return ids_fit ? ColumnKind::UniqueId : ColumnKind::Int64;
  // Clearing the two integer bits must leave just the float bit: integers and floats give 2 | 4 =
  // 6, which reduces to 4.
  if ((mask & ~(kBitUniqueId | kBitInt64)) == kBitFloat64) return ColumnKind::Float64;
  if (mask == kBitString) return ColumnKind::String;
  if (mask == kBitBoolean) return ColumnKind::Boolean;
  if (mask == kBitDate) return ColumnKind::Date;
  // Dates mixed with timestamps, 32 | 64 = 96, widen to Timestamp. A column of dates alone was
  // settled by the test above.
  if ((mask & kBitTimestamp) != 0 && (mask & ~(kBitDate | kBitTimestamp)) == 0) {
    return ColumnKind::Timestamp;
  }
  // One list is enough, whatever else is present: a list and a string give 128 | 8 = 136, and the
  // string later becomes a list of one. Below the String fallback this test would never be
  // reached.
  if ((mask & kBitList) != 0) return ColumnKind::List;
  if (mask == kBitMap) return ColumnKind::Map;
  // Mixes without a common kind become text, such as booleans with integers (16 | 2 = 18) or maps
  // with strings.
  return ColumnKind::String;
}

// "POINT(lon lat)".
std::string point_text(Point p) {
  std::string out = "POINT(";
  append_float_shortest(out, p.lon);
  out += ' ';
  append_float_shortest(out, p.lat);
  out += ')';
  return out;
}

// Shared by string_cell and add_constant_column, so a timestamp reads the same whichever way it
// enters a String column.
std::string timestamp_text(const Timestamp& ts) {
  return format_date_time_pattern(kDateTimePattern, ts.date.days, ts.seconds, ts.nanos);
}

// The text of a value in a String column; nothing for Null and NodeRef.
std::optional<std::string> string_cell(Value&& v) {
  // Null and NodeRef stay missing cells instead of becoming text, so a reader can tell them from a
  // real string.
  switch (v.tag()) {
    case ValueTag::Null:
    case ValueTag::NodeRef: return std::nullopt;
    case ValueTag::String: return std::string(v.as_str());
    case ValueTag::UniqueId: return std::to_string(v.as_unique_id());
    case ValueTag::Int64: return std::to_string(v.as_int64());
    case ValueTag::Float64: return format_float_shortest(v.as_float64());
    case ValueTag::Boolean: return std::string(v.as_bool() ? "true" : "false");
    case ValueTag::DateTime: return format_date(v.as_date().days);
    case ValueTag::Timestamp: return timestamp_text(v.as_timestamp());
    case ValueTag::Point: return point_text(v.as_point());
    case ValueTag::Duration:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map: return format_collection_value(v, kDateTimePattern);
  }
  return std::nullopt;
}

// Appends `v` converted to the column's kind (a missing cell when the kind does not take it).
void push_converted(FrameCells& cells, Value&& v) {
  // Every case appends exactly one cell, a missing one if the value does not suit the kind.
  // Skipping a value instead would shift all later rows of this column against the other columns.
  // The switch reads the variant's own index, so the std::get in each case names the alternative
  // that is held.
  switch (cells_kind(cells)) {
    case ColumnKind::UniqueId: {
      auto& out = std::get<CellsOf<ColumnKind::UniqueId>>(cells);
      if (v.is_unique_id()) {
        out.emplace_back(v.as_unique_id());
      } else if (v.is_int64() && v.as_int64() >= 0 &&
                 static_cast<std::uint64_t>(v.as_int64()) < kUniqueIdLimit) {
        // The bounds tested just above make this narrowing exact; without them 4294967296 would
        // wrap to 0.
        out.emplace_back(static_cast<std::uint32_t>(v.as_int64()));
      } else {
        out.emplace_back();
      }
      return;
    }
    case ColumnKind::Int64: {
      auto& out = std::get<CellsOf<ColumnKind::Int64>>(cells);
      if (v.is_int64()) {
        out.emplace_back(v.as_int64());
      } else if (v.is_unique_id()) {
        out.emplace_back(static_cast<std::int64_t>(v.as_unique_id()));
      } else {
        out.emplace_back();
      }
      return;
    }
    case ColumnKind::Float64: {
      auto& out = std::get<CellsOf<ColumnKind::Float64>>(cells);
      if (v.is_number()) {
        out.emplace_back(*v.number_as_f64());
      } else {
        out.emplace_back();
      }
      return;
    }
    case ColumnKind::String:
      std::get<CellsOf<ColumnKind::String>>(cells).push_back(string_cell(std::move(v)));
      return;
    case ColumnKind::Boolean: {
      auto& out = std::get<CellsOf<ColumnKind::Boolean>>(cells);
      if (v.is_boolean()) {
        out.emplace_back(v.as_bool());
      } else {
        out.emplace_back();
      }
      return;
    }
    case ColumnKind::Date: {
      auto& out = std::get<CellsOf<ColumnKind::Date>>(cells);
      if (v.is_date_time()) {
        out.emplace_back(v.as_date());
      } else {
        out.emplace_back();
      }
      return;
    }
    case ColumnKind::Timestamp: {
      auto& out = std::get<CellsOf<ColumnKind::Timestamp>>(cells);
      if (v.is_timestamp()) {
        out.emplace_back(v.as_timestamp());
      } else if (v.is_date_time()) {
        // A plain date counts as midnight of that day.
        out.emplace_back(Timestamp{v.as_date(), 0, 0});
      } else {
        out.emplace_back();
      }
      return;
    }
    case ColumnKind::List: {
      auto& out = std::get<CellsOf<ColumnKind::List>>(cells);
      // Tested before the wrapping below, so Null gives a missing cell and not a list that holds a
      // Null.
      if (v.is_null() || v.is_node_ref()) {
        out.emplace_back();
      } else if (v.is_list()) {
        out.emplace_back(std::move(v.as_list_mut()));
      } else {
        // A single value in a list column becomes a list of one: next to [1, 2], the value 3 is
        // stored as [3].
        ValueList one;
        one.push_back(std::move(v));
        out.emplace_back(std::move(one));
      }
      return;
    }
    case ColumnKind::Map: {
      auto& out = std::get<CellsOf<ColumnKind::Map>>(cells);
      if (v.is_map()) {
        out.emplace_back(v.as_map());
      } else {
        out.emplace_back();
      }
      return;
    }
  }
}

}  // namespace

std::string_view column_kind_name(ColumnKind kind) noexcept {
  switch (kind) {
    case ColumnKind::UniqueId: return "UniqueId";
    case ColumnKind::Int64: return "Int64";
    case ColumnKind::Float64: return "Float64";
    case ColumnKind::String: return "String";
    case ColumnKind::Boolean: return "Boolean";
    case ColumnKind::Date: return "Date";
    case ColumnKind::Timestamp: return "Timestamp";
    case ColumnKind::List: return "List";
    case ColumnKind::Map: return "Map";
  }
  return "?";
}

std::size_t cells_size(const FrameCells& cells) noexcept {
  return std::visit([](const auto& v) { return v.size(); }, cells);
}

// Gives the variant the alternative whose index is the kind's code, so that cells_kind on the
// result returns the same kind.
FrameCells empty_cells(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::UniqueId: return CellsOf<ColumnKind::UniqueId>{};
    case ColumnKind::Int64: return CellsOf<ColumnKind::Int64>{};
    case ColumnKind::Float64: return CellsOf<ColumnKind::Float64>{};
    case ColumnKind::String: return CellsOf<ColumnKind::String>{};
    case ColumnKind::Boolean: return CellsOf<ColumnKind::Boolean>{};
    case ColumnKind::Date: return CellsOf<ColumnKind::Date>{};
    case ColumnKind::Timestamp: return CellsOf<ColumnKind::Timestamp>{};
    case ColumnKind::List: return CellsOf<ColumnKind::List>{};
    case ColumnKind::Map: return CellsOf<ColumnKind::Map>{};
  }
  return CellsOf<ColumnKind::Int64>{};
}

DataFrame DataFrame::with_schema(std::vector<std::pair<std::string, ColumnKind>> schema) {
  std::vector<FrameColumn> columns;
  columns.reserve(schema.size());
  for (auto& [name, kind] : schema) {
    columns.push_back(FrameColumn{empty_cells(kind), std::move(name), kind});
  }
  return from_columns(std::move(columns));
}

DataFrame DataFrame::from_columns(std::vector<FrameColumn> columns) {
  DataFrame frame;
  frame.index_.reserve(columns.size());
  // The names are copied into the index while the columns are still here, before the move below.
  // Assignment lets a later duplicate overwrite the earlier position: for a, b, a the name a leads
  // to 2.
  for (std::size_t i = 0; i < columns.size(); ++i) frame.index_[columns[i].name] = i;
  frame.columns_ = std::move(columns);
  return frame;
}

DataFrameResult DataFrame::from_rows(std::vector<std::string> names,
                                     std::vector<std::vector<Value>> rows) {
  const std::size_t width = names.size();
  // All widths are checked before any value is moved, since the transposing loop indexes each row
  // up to width without a test of its own.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != width) {
      return fmt::format("Row {} has {} values but expected {} columns", r, rows[r].size(), width);
    }
  }
  // Transposes: rows [1, "x"] and [2, "y"] become columns [1, 2] and ["x", "y"]. Without names
  // there are no columns to carry the rows, and the frame reports 0 rows.
  std::vector<std::vector<Value>> columns(width);
  for (std::vector<Value>& column : columns) column.reserve(rows.size());
  for (auto& row : rows)
    for (std::size_t c = 0; c < width; ++c) columns[c].push_back(std::move(row[c]));
  // The values have been moved out; destroying the row vectors here releases their storage before
  // the typed cells are built.
  rows = {};
  return from_value_columns(std::move(names), std::move(columns));
}

DataFrameResult DataFrame::from_value_columns(std::vector<std::string> names,
                                              std::vector<std::vector<Value>> columns) {
  if (names.size() != columns.size())
    return fmt::format("{} column names for {} columns", names.size(), columns.size());
  const std::size_t rows = columns.empty() ? 0 : columns.front().size();
  // Equal lengths are an invariant of the frame, because row_count() looks at the first column
  // only. The first column sets the length the others are held to.
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].size() != rows) {
      return fmt::format("Column {} has {} values but expected {} rows", c, columns[c].size(),
                         rows);
    }
  }
  std::vector<FrameColumn> out;
  out.reserve(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) {
    // First pass: the kind has to be known before a cell is stored, because the cell vector's type
    // depends on it. One integer outside the id range clears ids_fit for the whole column.
    std::uint16_t mask = 0;
    bool ids_fit = true;
    for (const Value& v : columns[c]) {
      mask |= class_bit(v);
      if (v.is_int64() &&
          (v.as_int64() < 0 || static_cast<std::uint64_t>(v.as_int64()) >= kUniqueIdLimit)) {
        ids_fit = false;
      }
    }
    const ColumnKind kind = kind_of_mask(mask, ids_fit);
    FrameCells cells = empty_cells(kind);
    std::visit([&](auto& v) { v.reserve(rows); }, cells);
    // Second pass: consumes the values in row order, one cell for each.
    for (Value& v : columns[c]) push_converted(cells, std::move(v));
    columns[c] = {};
    out.push_back(FrameColumn{std::move(cells), std::move(names[c]), kind});
  }
  return from_columns(std::move(out));
}

std::optional<std::string> DataFrame::add_column(std::string name, ColumnKind kind,
                                                 FrameCells cells) {
  // All checks come before the first write, so returning a message needs no undoing.
  if (index_.contains(name)) return fmt::format("Column {} already exists", name);
  if (cells_kind(cells) != kind) return fmt::format("Data type mismatch for column {}", name);
  const std::size_t count = cells_size(cells);
  if (!columns_.empty() && count != row_count()) {
    return fmt::format("Column {} has {} rows but the DataFrame has {} rows", name, count,
                       row_count());
  }
  // Has to come before the next line: columns_.size() is the new column's position only until the
  // push, and the push moves the name away.
  index_[name] = columns_.size();
  columns_.push_back(FrameColumn{std::move(cells), std::move(name), kind});
  return std::nullopt;
}

std::optional<std::string> DataFrame::add_constant_column(std::string name, Value value) {
  // On a frame without columns this is 0, so the new column is added with no cells.
  const std::size_t n = row_count();
  // The cell type is deduced from the argument, so each call below must pass exactly the storage
  // type of the kind it names; add_column compares the two.
  auto filled = [n](auto cell) {
    return std::vector<std::optional<decltype(cell)>>(n, std::optional<decltype(cell)>(cell));
  };
  switch (value.tag()) {
    case ValueTag::UniqueId:
      return add_column(std::move(name), ColumnKind::UniqueId, filled(value.as_unique_id()));
    case ValueTag::Int64:
      return add_column(std::move(name), ColumnKind::Int64, filled(value.as_int64()));
    case ValueTag::Float64:
      return add_column(std::move(name), ColumnKind::Float64, filled(value.as_float64()));
    case ValueTag::String:
      // The explicit std::string makes the deduced cell type the one String columns hold.
      return add_column(std::move(name), ColumnKind::String, filled(std::string(value.as_str())));
    case ValueTag::Boolean:
      return add_column(std::move(name), ColumnKind::Boolean, filled(value.as_bool()));
    case ValueTag::DateTime:
      return add_column(std::move(name), ColumnKind::Date, filled(value.as_date()));
    case ValueTag::Point:
      return add_column(std::move(name), ColumnKind::String, filled(point_text(value.as_point())));
    // Stored as text in a String column, whereas from_value_columns keeps a column of timestamps
    // typed.
    case ValueTag::Timestamp:
      return add_column(std::move(name), ColumnKind::String,
                        filled(timestamp_text(value.as_timestamp())));
    case ValueTag::Null: return std::string("Cannot add a constant column with Null value");
    case ValueTag::NodeRef: return std::string("Cannot add a constant column with NodeRef value");
    case ValueTag::Duration:
      return std::string(
          "Cannot add a constant column with Duration value — durations are query-time-only "
          "(0.9.0 Cluster 2)");
    case ValueTag::List:
    case ValueTag::Map:
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
      return std::string(
          "Cannot add a constant column with List/Map/Node/Relationship/Path value — collection "
          "and graph-entity variants are query-result-time values, not column types");
  }
  return std::string("Cannot add a constant column with Null value");
}

void DataFrame::release_cells(std::size_t column) {
  if (column >= columns_.size()) return;
  FrameCells empty = empty_cells(columns_[column].kind);
  // The old cells move into the local and are freed when it goes out of scope; clear() would keep
  // the vector's capacity. Swapping in an empty vector of the same kind keeps the variant and the
  // column's kind in step.
  columns_[column].cells.swap(empty);
}

std::optional<Value> DataFrame::value_at(const FrameColumn& column, std::size_t row) {
  return std::visit(
      [row](const auto& cells) -> std::optional<Value> {
        // Checked against this column's own length, not row_count(), so a column whose cells were
        // released gives nothing for any row.
        if (row >= cells.size() || !cells[row]) return std::nullopt;
        const auto& cell = *cells[row];
        using Cell = std::decay_t<decltype(cell)>;
        // The branch is chosen by the C++ storage type, which works because no two kinds share
        // one. The final else is left for the map type, so a new kind needs its own branch before
        // it.
        if constexpr (std::is_same_v<Cell, std::uint32_t>) {
          return Value::unique_id(cell);
        } else if constexpr (std::is_same_v<Cell, std::int64_t>) {
          return Value::int64(cell);
        } else if constexpr (std::is_same_v<Cell, double>) {
          return Value::float64(cell);
        } else if constexpr (std::is_same_v<Cell, std::string>) {
          return Value::string(cell);
        } else if constexpr (std::is_same_v<Cell, bool>) {
          return Value::boolean(cell);
        } else if constexpr (std::is_same_v<Cell, Date>) {
          return Value::date_time(cell);
        } else if constexpr (std::is_same_v<Cell, Timestamp>) {
          return Value::timestamp(cell);
        } else if constexpr (std::is_same_v<Cell, ValueList>) {
          // An explicit copy: the cell is const here and stays in the frame.
          return Value::list(ValueList(cell));
        } else {
          return Value::map(cell);
        }
      },
      column.cells);
}

// An unknown name, a missing cell and a row past the end all give nothing; a caller that must tell
// them apart asks column_position first.
std::optional<Value> DataFrame::value_by_name(std::size_t row, std::string_view name) const {
  std::optional<std::size_t> pos = column_position(name);
  if (!pos || *pos >= columns_.size()) return std::nullopt;
  return value_at(columns_[*pos], row);
}

std::size_t DataFrame::row_count() const noexcept {
  return columns_.empty() ? 0 : columns_.front().size();
}

std::optional<std::size_t> DataFrame::column_position(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// Read from the column's stored kind, so it still answers after the cells have been released.
std::optional<ColumnKind> DataFrame::column_kind(std::string_view name) const {
  std::optional<std::size_t> pos = column_position(name);
  if (!pos) return std::nullopt;
  return columns_[*pos].kind;
}

// Taken from columns_ and not from the index, which keeps the column order and lists a repeated
// name as often as it occurs.
std::vector<std::string> DataFrame::column_names() const {
  std::vector<std::string> out;
  out.reserve(columns_.size());
  for (const FrameColumn& c : columns_) out.push_back(c.name);
  return out;
}

}  // namespace tovlex
