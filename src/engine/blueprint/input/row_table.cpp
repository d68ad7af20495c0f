#include "engine/blueprint/input/row_table.h"

#include <algorithm>

namespace tovlex::blueprint {

std::optional<std::size_t> RowTable::column_index(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return std::nullopt;
}

RowTable RowTable::slice(std::size_t start, std::size_t end) const {
  RowTable out;
  out.columns = columns;
  out.rows.assign(rows.begin() + static_cast<std::ptrdiff_t>(start),
                  rows.begin() + static_cast<std::ptrdiff_t>(end));
  out.missing.assign(missing.begin() + static_cast<std::ptrdiff_t>(start),
                     missing.begin() + static_cast<std::ptrdiff_t>(end));
  out.row_numbers.assign(row_numbers.begin() + static_cast<std::ptrdiff_t>(start),
                         row_numbers.begin() + static_cast<std::ptrdiff_t>(end));
  return out;
}

void RowTable::push_text_row(std::vector<std::string> cells, std::uint64_t row_number) {
  cells.resize(columns.size());
  std::vector<std::uint8_t> flags(columns.size());
  for (std::size_t i = 0; i < cells.size(); ++i) flags[i] = cells[i].empty() ? 1 : 0;
  rows.push_back(std::move(cells));
  missing.push_back(std::move(flags));
  row_numbers.push_back(row_number);
}

void visit_table_cells(const RowTable& table, const std::vector<std::string>& names,
                       FunctionRef<bool(std::size_t, std::string_view)> visit) {
  std::vector<std::pair<std::size_t, std::size_t>> wanted;  // (request position, column)
  for (std::size_t i = 0; i < names.size(); ++i)
    if (auto col = table.column_index(names[i])) wanted.emplace_back(i, *col);
  if (wanted.empty()) return;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    for (auto [pos, col] : wanted) {
      if (table.missing[r][col]) continue;
      if (!visit(pos, table.rows[r][col])) return;
    }
  }
}

namespace {

class TableChunks final : public RowChunks {
 public:
  TableChunks(std::shared_ptr<const RowTable> table, std::uint64_t n)
      : table_(std::move(table)), n_(std::max<std::uint64_t>(n, 1)) {}

  std::optional<RowTableResult> next() override {
    std::size_t total = table_->row_count();
    if (pos_ >= total) return std::nullopt;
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

std::unique_ptr<RowChunks> table_chunks(std::shared_ptr<const RowTable> table,
                                        std::uint64_t chunk_size) {
  return std::make_unique<TableChunks>(std::move(table), chunk_size);
}

}  // namespace tovlex::blueprint
