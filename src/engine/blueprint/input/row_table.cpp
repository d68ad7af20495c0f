/*
 * Holds text cells column by column as views into shared bytes, and cuts such tables into rows,
 * selections and chunks. Texts are either copied into blocks the table owns or viewed in place in
 * bytes registered through `keep_bytes`. Copies, slices and selections take over the list of
 * owners, so their views stay valid after the source table is gone. Names may be added to
 * `columns` before storage exists for them: most writers first call `sync_columns`, while readers
 * treat such a column as missing.
 */
#include "engine/blueprint/input/row_table.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <absl/container/flat_hash_set.h>

namespace tovlex::blueprint {

namespace {

// Texts written into a table go into blocks of this size (a longer text gets a block of its
// own size).
constexpr std::size_t kBlockBytes = 64 * 1024;

}  // namespace

// `free_` and `free_left_` are deliberately left at their defaults. If the copy took them over,
// both tables would write new texts into the same block end and overwrite each other's cells.
RowTable::RowTable(const RowTable& other)
    : columns(other.columns),
      row_numbers(other.row_numbers),
      data_(other.data_),
      rows_(other.rows_),
      owners_(other.owners_) {}

RowTable& RowTable::operator=(const RowTable& other) {
  if (this != &other) {
    // Copying first and moving after leaves this table unchanged if the copy runs out of memory.
    RowTable copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The moved-from table must give up its row count and its block end: its columns are gone, and the
// block now belongs to this table, which goes on filling it.
RowTable::RowTable(RowTable&& other) noexcept
    : columns(std::move(other.columns)),
      row_numbers(std::move(other.row_numbers)),
      data_(std::move(other.data_)),
      rows_(std::exchange(other.rows_, 0)),
      owners_(std::move(other.owners_)),
      free_(std::exchange(other.free_, nullptr)),
      free_left_(std::exchange(other.free_left_, 0)) {}

RowTable& RowTable::operator=(RowTable&& other) noexcept {
  if (this != &other) {
    columns = std::move(other.columns);
    row_numbers = std::move(other.row_numbers);
    data_ = std::move(other.data_);
    rows_ = std::exchange(other.rows_, 0);
    owners_ = std::move(other.owners_);
    free_ = std::exchange(other.free_, nullptr);
    free_left_ = std::exchange(other.free_left_, 0);
  }
  return *this;
}

// The set holds views into `names`, so no text is copied. Empty names are passed over;
// `repeated_empty_name_columns` deals with them.
std::optional<std::string> repeated_column_name(const std::vector<std::string>& names) {
  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(names.size());
  for (const std::string& name : names)
    if (!name.empty() && !seen.insert(name).second) return name;
  return std::nullopt;
}

// The first empty name keeps its cells and is not listed: for "id", "", "", "" the result is 2 and
// 3.
std::vector<std::size_t> repeated_empty_name_columns(const std::vector<std::string>& names) {
  std::vector<std::size_t> out;
  bool seen = false;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty()) continue;
    if (seen) out.push_back(i);
    seen = true;
  }
  return out;
}

// Searches the names, not the stored columns, so a name just appended to `columns` is found before
// it has cells.
std::optional<std::size_t> RowTable::column_index(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return std::nullopt;
}

// The span views the column's own storage, so adding rows can invalidate it.
std::span<const TextRef> RowTable::column_cells(std::size_t column) const noexcept {
  if (column >= data_.size()) return {};
  return data_[column].cells;
}

std::span<const std::uint8_t> RowTable::column_missing(std::size_t column) const noexcept {
  if (column >= data_.size()) return {};
  return data_[column].missing;
}

std::vector<std::string> RowTable::row_cells(std::size_t row) const {
  std::vector<std::string> out;
  out.reserve(columns.size());
  // Runs over the names, not the stored columns, so the result has one entry per name even before
  // `sync_columns` has run.
  for (std::size_t c = 0; c < columns.size(); ++c) out.emplace_back(cell(row, c));
  return out;
}

std::vector<std::uint8_t> RowTable::row_flags(std::size_t row) const {
  std::vector<std::uint8_t> out;
  out.reserve(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) out.push_back(is_missing(row, c) ? 1 : 0);
  return out;
}

// Only adds columns at the end, filled to the current `rows_`, so it must run before a writer
// changes that count. When nothing is new it costs one comparison.
void RowTable::sync_columns() {
  while (data_.size() < columns.size()) {
    Column& c = data_.emplace_back();
    c.cells.assign(rows_, TextRef{nullptr, 0});
    c.missing.assign(rows_, 1);
  }
}

std::string_view RowTable::store(std::string_view text) {
  if (text.empty()) return {};
  // A text is never split: if it does not fit, the rest of the current block is given up. With 10
  // bytes left, a 20-byte text opens a 65536-byte block and leaves 65516 free; a 100000-byte text
  // gets a block of exactly that size. Blocks never move, so earlier views stay valid.
  if (text.size() > free_left_) {
    const std::size_t size = std::max(kBlockBytes, text.size());
    auto block = std::shared_ptr<char[]>(new char[size]);
    free_ = block.get();
    free_left_ = size;
    owners_.push_back(std::shared_ptr<const void>(block, block.get()));
  }
  std::memcpy(free_, text.data(), text.size());
  std::string_view out(free_, text.size());
  free_ += text.size();
  free_left_ -= text.size();
  return out;
}

// The cell counts as present even when `text` is empty, unlike in the row-appending methods. The
// replaced text stays in its block until the block is released. Row and column are not
// range-checked.
void RowTable::set_cell(std::size_t row, std::size_t column, std::string_view text) {
  sync_columns();
  data_[column].cells[row] = TextRef::of(store(text));
  data_[column].missing[row] = 0;
}

void RowTable::set_missing(std::size_t row, std::size_t column) {
  sync_columns();
  data_[column].cells[row] = TextRef{nullptr, 0};
  data_[column].missing[row] = 1;
}

std::size_t RowTable::add_column(std::string name) {
  columns.push_back(std::move(name));
  sync_columns();
  return columns.size() - 1;
}

// The views are needed only during the call, since `push_cells` copies the texts.
void RowTable::push_text_row(const std::vector<std::string>& cells, std::uint64_t row_number) {
  const std::vector<std::string_view> views(cells.begin(), cells.end());
  push_cells(views, row_number, true);
}

void RowTable::push_row(std::span<const std::string_view> cells, std::uint64_t row_number) {
  push_cells(cells, row_number, true);
}

void RowTable::push_kept_row(std::span<const std::string_view> cells, std::uint64_t row_number) {
  push_cells(cells, row_number, false);
}

// Loops over the stored columns, not the given cells, which is what pads short rows and drops
// extra cells. With three columns, the cells "a", "" give one present cell and two missing ones.
void RowTable::push_cells(std::span<const std::string_view> cells, std::uint64_t row_number,
                          bool copy) {
  sync_columns();
  for (std::size_t c = 0; c < data_.size(); ++c) {
    const std::string_view text = c < cells.size() ? cells[c] : std::string_view();
    data_[c].cells.push_back(TextRef::of(copy ? store(text) : text));
    data_[c].missing.push_back(text.empty() ? 1 : 0);
  }
  row_numbers.push_back(row_number);
  // Counted last, once every column has its new cell, so that `rows_` matches the column lengths
  // again.
  ++rows_;
}

void RowTable::keep_bytes(std::shared_ptr<const void> owner) {
  if (owner) owners_.push_back(std::move(owner));
}

// `n` is the total number of rows to make room for, not the number to add.
void RowTable::reserve_rows(std::size_t n) {
  sync_columns();
  for (Column& c : data_) {
    c.cells.reserve(n);
    c.missing.reserve(n);
  }
  row_numbers.reserve(n);
}

// The resize leaves cells and flags uninitialized because of UnwrittenAllocator. Only the row
// numbers get a value.
void RowTable::add_unwritten_rows(std::size_t n) {
  sync_columns();
  for (Column& c : data_) {
    c.cells.resize(rows_ + n);
    c.missing.resize(rows_ + n);
  }
  row_numbers.resize(row_numbers.size() + n, 0);
  rows_ += n;
}

// Does not call `sync_columns` or `store`, since both change state that threads filling other rows
// share. The columns must therefore exist already, and the cells must view bytes that are kept
// alive.
void RowTable::put_kept_row(std::size_t row, std::span<const std::string_view> cells) noexcept {
  for (std::size_t c = 0; c < data_.size(); ++c) {
    const std::string_view text = c < cells.size() ? cells[c] : std::string_view();
    data_[c].cells[row] = TextRef::of(text);
    data_[c].missing[row] = text.empty() ? 1 : 0;
  }
}

RowTable RowTable::slice(std::size_t start, std::size_t end) const {
  RowTable out;
  out.columns = columns;
  // Every owner is shared, not just those the rows use, so even a small slice keeps all the bytes
  // of the source alive.
  out.owners_ = owners_;
  out.data_.resize(data_.size());
  const auto s = static_cast<std::ptrdiff_t>(start);
  const auto e = static_cast<std::ptrdiff_t>(end);
  for (std::size_t c = 0; c < data_.size(); ++c) {
    out.data_[c].cells.assign(data_[c].cells.begin() + s, data_[c].cells.begin() + e);
    out.data_[c].missing.assign(data_[c].missing.begin() + s, data_[c].missing.begin() + e);
  }
  out.rows_ = end - start;
  // `row_numbers` is public and may be shorter than the table, so both ends are clamped: with 5
  // numbers, rows 4 to 8 get one number.
  out.row_numbers.assign(row_numbers.begin() + std::min<std::ptrdiff_t>(s, std::ssize(row_numbers)),
                         row_numbers.begin() + std::min<std::ptrdiff_t>(e, std::ssize(row_numbers)));
  out.sync_columns();
  return out;
}

// Positions may repeat and come in any order, but each must be below the row count. `numbers` is
// taken as given and should have one entry per position.
RowTable RowTable::take(const std::vector<std::size_t>& positions,
                        std::vector<std::uint64_t> numbers) const {
  RowTable out;
  out.columns = columns;
  out.owners_ = owners_;
  out.data_.resize(data_.size());
  for (std::size_t c = 0; c < data_.size(); ++c) {
    Column& to = out.data_[c];
    const Column& from = data_[c];
    to.cells.reserve(positions.size());
    to.missing.reserve(positions.size());
    for (std::size_t p : positions) {
      to.cells.push_back(from.cells[p]);
      to.missing.push_back(from.missing[p]);
    }
  }
  out.rows_ = positions.size();
  out.row_numbers = std::move(numbers);
  out.sync_columns();
  return out;
}

void RowTable::keep_cells(const std::vector<std::uint8_t>& keep) {
  std::size_t kept = 0;
  for (std::size_t r = 0; r < rows_; ++r) kept += keep[r] ? 1 : 0;
  for (Column& c : data_) {
    std::size_t out = 0;
    // Compacts in place: `out` never passes `r`, so no cell is overwritten before it is read. With
    // flags 1, 0, 1, row 2 moves to place 1 and the column shrinks to two cells. `keep` needs an
    // entry for each row.
    for (std::size_t r = 0; r < rows_; ++r) {
      if (!keep[r]) continue;
      c.cells[out] = c.cells[r];
      c.missing[out] = c.missing[r];
      ++out;
    }
    c.cells.resize(kept);
    c.missing.resize(kept);
  }
  rows_ = kept;
}

// Columns are matched by position, not by name. `other` must be a different table, as it is
// emptied at the end.
void RowTable::append(RowTable&& other) {
  sync_columns();
  other.sync_columns();
  for (std::size_t c = 0; c < data_.size() && c < other.data_.size(); ++c) {
    data_[c].cells.insert(data_[c].cells.end(), other.data_[c].cells.begin(),
                          other.data_[c].cells.end());
    data_[c].missing.insert(data_[c].missing.end(), other.data_[c].missing.begin(),
                            other.data_[c].missing.end());
  }
  // Columns that `other` lacks are padded with missing cells to keep all columns equally long.
  // `rows_` still has its old value here, so it must be raised after this loop.
  for (std::size_t c = other.data_.size(); c < data_.size(); ++c) {
    data_[c].cells.resize(rows_ + other.rows_, TextRef{nullptr, 0});
    data_[c].missing.resize(rows_ + other.rows_, 1);
  }
  rows_ += other.rows_;
  row_numbers.insert(row_numbers.end(), other.row_numbers.begin(), other.row_numbers.end());
  // The appended cells still view the bytes of `other`, so its owners must come along.
  for (auto& owner : other.owners_) owners_.push_back(std::move(owner));
  other = RowTable();
}

void visit_table_cells(const RowTable& table, const std::vector<std::string>& names,
                       FunctionRef<bool(std::size_t, std::string_view)> visit) {
  // Names are resolved once, before the rows are walked. Unknown names drop out, while a name
  // requested twice is visited twice per row, each time with its own position.
  std::vector<std::pair<std::size_t, std::size_t>> wanted;  // (request position, column)
  for (std::size_t i = 0; i < names.size(); ++i)
    if (auto col = table.column_index(names[i])) wanted.emplace_back(i, *col);
  if (wanted.empty()) return;
  for (std::size_t r = 0; r < table.row_count(); ++r) {
    for (auto [pos, col] : wanted) {
      if (table.is_missing(r, col)) continue;
      if (!visit(pos, table.cell(r, col))) return;
    }
  }
}

namespace {

// Cuts a shared table into consecutive slices; the row numbers carry on because each slice takes
// them from the whole table.
class TableChunks final : public RowChunks {
 public:
  TableChunks(std::shared_ptr<const RowTable> table, std::uint64_t n)
      : table_(std::move(table)), n_(std::max<std::uint64_t>(n, 1)) {}

  std::optional<RowTableResult> next() override {
    std::size_t total = table_->row_count();
    if (pos_ >= total) return std::nullopt;
    // Comparing with the rows left, instead of adding first, keeps a huge chunk size from
    // overflowing. Ten rows in chunks of 4 give [0,4), [4,8) and [8,10), then nullopt.
    std::size_t end = pos_ + static_cast<std::size_t>(std::min<std::uint64_t>(n_, total - pos_));
    RowTable chunk = table_->slice(pos_, end);
    pos_ = end;
    return RowTableResult(std::move(chunk));
  }

 private:
  std::shared_ptr<const RowTable> table_;
  std::uint64_t n_;
  std::size_t pos_ = 0;
};

}  // namespace

// The chunks share ownership of the table, so the caller may let go of its own pointer while the
// pass is still running.
std::unique_ptr<RowChunks> table_chunks(std::shared_ptr<const RowTable> table,
                                        std::uint64_t chunk_size) {
  return std::make_unique<TableChunks>(std::move(table), chunk_size);
}

}  // namespace tovlex::blueprint
