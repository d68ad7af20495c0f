// The one shape in which every blueprint input reaches the build: text cells in a RowTable,
// served by an InputSource whatever the input's format (CSV, delimited text, XLSX sheet or a
// data frame handed in from Python). The build never sees the format; typing the text cells
// into a DataFrame happens later, per column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/util/function_ref.h"

namespace tovlex::blueprint {

// One cell's text as the table stores it: a view of bytes the table keeps. A plain pair, so
// that room for many cells can be made without writing them first.
struct TextRef {
  const char* data;
  std::size_t size;

  bool empty() const noexcept { return size == 0; }
  operator std::string_view() const noexcept { return {data, size}; }
  static TextRef of(std::string_view text) noexcept { return {text.data(), text.size()}; }
};

// An allocator whose resize leaves new trivial elements unwritten, so that the memory of a large
// column is first touched by the threads that fill it.
template <class T>
struct UnwrittenAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnwrittenAllocator<U>;
  };
  UnwrittenAllocator() = default;
  template <class U>
  UnwrittenAllocator(const UnwrittenAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    std::allocator_traits<std::allocator<U>>::construct(*reinterpret_cast<std::allocator<U>*>(this),
                                                        p, std::forward<A>(a)...);
  }
};

// The text table of one input or one chunk of it, stored column by column: every cell is a view
// of bytes the table keeps alive (a whole file read into memory, a read buffer, or the table's
// own blocks for texts written into it), with one missing flag per cell. A missing cell holds
// the empty text with its flag set. Copies share the bytes already held and write new texts
// into blocks of their own, so a copy is as cheap as its views. `row_numbers` has one entry
// per row; they count the input's data rows from 1 and continue across chunks.
//
// `columns` holds the names; a name appended to it directly gets a column of missing cells.
class RowTable {
 public:
  std::vector<std::string> columns;
  std::vector<std::uint64_t> row_numbers;

  RowTable() = default;
  RowTable(const RowTable& other);
  RowTable& operator=(const RowTable& other);
  RowTable(RowTable&& other) noexcept;
  RowTable& operator=(RowTable&& other) noexcept;

  std::size_t row_count() const noexcept { return rows_; }
  // The first column of that name.
  std::optional<std::size_t> column_index(std::string_view name) const;

  // The text of one cell (empty when missing) and its flag; a column index beyond the stored
  // ones reads as missing.
  std::string_view cell(std::size_t row, std::size_t column) const noexcept {
    return column < data_.size() ? std::string_view(data_[column].cells[row]) : std::string_view();
  }
  bool is_missing(std::size_t row, std::size_t column) const noexcept {
    return column >= data_.size() || data_[column].missing[row] != 0;
  }
  // Every cell and flag of one column, in row order (empty for a column without stored cells).
  std::span<const TextRef> column_cells(std::size_t column) const noexcept;
  std::span<const std::uint8_t> column_missing(std::size_t column) const noexcept;
  // Copies of one row's texts and flags, one per column.
  std::vector<std::string> row_cells(std::size_t row) const;
  std::vector<std::uint8_t> row_flags(std::size_t row) const;

  // Writes a present cell (the text is copied into the table).
  void set_cell(std::size_t row, std::size_t column, std::string_view text);
  void set_missing(std::size_t row, std::size_t column);
  // Appends a column of missing cells; gives its position.
  std::size_t add_column(std::string name);

  // Appends a row, padding a short one with missing cells and dropping cells beyond the last
  // column; a cell is missing exactly when its text is empty. The texts are copied.
  void push_text_row(const std::vector<std::string>& cells, std::uint64_t row_number);
  void push_row(std::span<const std::string_view> cells, std::uint64_t row_number);
  // The same for cells that view bytes the table already keeps (see keep_bytes): no copy.
  void push_kept_row(std::span<const std::string_view> cells, std::uint64_t row_number);
  // Keeps `owner` alive as long as the table (or a copy) may view the bytes it holds.
  void keep_bytes(std::shared_ptr<const void> owner);
  void reserve_rows(std::size_t n);
  // Appends `n` rows (row number 0) whose cells are left unwritten: every one of them must be
  // written by put_kept_row before the table is read. Rows may be written from several threads
  // at once as long as each writes rows of its own.
  void add_unwritten_rows(std::size_t n);
  // Writes row `row` like push_kept_row writes a new one (its number is left alone).
  void put_kept_row(std::size_t row, std::span<const std::string_view> cells) noexcept;

  // Rows [start, end) with their flags and numbers; start <= end <= row_count().
  RowTable slice(std::size_t start, std::size_t end) const;
  // The rows at `positions`, in that order, with `numbers` as their row numbers.
  RowTable take(const std::vector<std::size_t>& positions,
                std::vector<std::uint64_t> numbers) const;
  // Keeps, in place and in order, the cells of the rows whose flag is set (row numbers are
  // the caller's to set).
  void keep_cells(const std::vector<std::uint8_t>& keep);
  // Appends the rows of `other`, which has the same columns, with their numbers.
  void append(RowTable&& other);

 private:
  struct Column {
    std::vector<TextRef, UnwrittenAllocator<TextRef>> cells;
    std::vector<std::uint8_t, UnwrittenAllocator<std::uint8_t>> missing;
  };
  // Stored columns for every name, missing for the rows already held.
  void sync_columns();
  std::string_view store(std::string_view text);
  // A new row of `cells` (copied into the table's blocks when `copy`).
  void push_cells(std::span<const std::string_view> cells, std::uint64_t row_number, bool copy);

  std::vector<Column> data_;
  std::size_t rows_ = 0;
  std::vector<std::shared_ptr<const void>> owners_;
  // The unused end of this table's newest block (never of a block a copy shares).
  char* free_ = nullptr;
  std::size_t free_left_ = 0;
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
  // Whether the input names a file that does not exist. That fails only the specifications
  // that read it; any other failure to read an input stops the build.
  virtual bool file_missing() const { return false; }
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
  // The same visit, possibly cut into parts that run side by side: prepare(n) comes before
  // the visits of n parts (once more, with 1, when the parts are given up and the input is
  // visited whole); visit(part, position, text) runs for one part on one thread at a time, row
  // by row within the part, and a false answer ends that part and the visit. The parts are in
  // input order, so folding their results in order gives what one visit gives where the
  // fold does not depend on how the rows are grouped. By default: one part.
  virtual std::optional<std::string> for_each_cell_in_parts(
      const std::vector<std::string>& names, FunctionRef<void(std::size_t)> prepare,
      FunctionRef<bool(std::size_t, std::size_t, std::string_view)> visit) const {
    prepare(1);
    return for_each_cell(names, [&](std::size_t position, std::string_view text) {
      return visit(0, position, text);
    });
  }
};

// The first non-empty name that `names` holds more than once (at its second place), if any.
std::optional<std::string> repeated_column_name(const std::vector<std::string>& names);

// The places of the columns whose empty name an earlier column has already (the first column of
// a name takes its cells): a cell there reaches no column. Trailing delimiters of a header give
// such places; their cells must stay empty.
std::vector<std::size_t> repeated_empty_name_columns(const std::vector<std::string>& names);

// Walks a table held in memory the way for_each_cell asks.
void visit_table_cells(const RowTable& table, const std::vector<std::string>& names,
                       FunctionRef<bool(std::size_t, std::string_view)> visit);

// Chunks cut from a table held in memory (a chunk size of 0 counts as 1).
std::unique_ptr<RowChunks> table_chunks(std::shared_ptr<const RowTable> table,
                                        std::uint64_t chunk_size);

}  // namespace tovlex::blueprint
