/*
 * Picks rows and carries their source row numbers along, so a row can still be traced to its input
 * after filtering or deduplication. Subsets are first worked out as positions or flags and then
 * applied to the table. The estimates at the end turn a first chunk and a file size into a row
 * count.
 */
#include "engine/blueprint/build/table_ops.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <string>

#include <absl/container/flat_hash_set.h>

namespace tovlex::blueprint::table_ops {

namespace {

RowTable take_numbered(const RowTable& table, const std::vector<std::size_t>& positions) {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(positions.size());
  for (std::size_t p : positions) numbers.push_back(row_number_at(table, p));
  return table.take(positions, std::move(numbers));
}

}  // namespace

RowTable take_rows(const RowTable& table, const std::vector<std::size_t>& positions) {
  return take_numbered(table, positions);
}

void keep_rows(RowTable& table, const std::vector<std::uint8_t>& keep) {
  std::vector<std::uint64_t> numbers;
  numbers.reserve(table.row_count());
  // The numbers are gathered before the cells are dropped, since row_number_at needs the old
  // positions.
  for (std::size_t r = 0; r < table.row_count(); ++r)
    if (keep[r]) numbers.push_back(row_number_at(table, r));
  table.keep_cells(keep);
  table.row_numbers = std::move(numbers);
}

void append_row_counter(RowTable& table, const std::string& column, std::uint64_t& next) {
  const std::size_t col = table.add_column(column);
  // Room enough for the 20 digits of the largest 64-bit number.
  char digits[24];
  for (std::size_t r = 0; r < table.row_count(); ++r) {
    const auto [end, _] = std::to_chars(digits, digits + sizeof digits, next++);
    table.set_cell(r, col, std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
}

RowTable dedup_by_key(const RowTable& table, std::string_view key_column) {
  std::optional<std::size_t> key = table.column_index(key_column);
  if (table.columns.empty() || !key) return table;
  // Holds views into the table's cells, not copies, so the table must stay unchanged while the set
  // is in use.
  absl::flat_hash_set<std::string_view, std::hash<std::string_view>> seen;
  std::vector<std::size_t> positions;
  for (std::size_t r = 0; r < table.row_count(); ++r) {
    // Keys a, b, a, missing, missing keep positions 0, 1, 3 and 4.
    if (!table.is_missing(r, *key) && !seen.insert(table.cell(r, *key)).second) continue;
    positions.push_back(r);
  }
  return take_numbered(table, positions);
}

std::uint64_t estimated_rows(const RowTable& first, std::uint64_t file_bytes) {
  const std::size_t rows = first.row_count();
  if (rows == 0) return 0;
  std::uint64_t bytes = 0;
  for (std::size_t c = 0; c < first.columns.size(); ++c)
    for (const TextRef& cell : first.column_cells(c)) bytes += cell.size + 1;
  bytes = std::max<std::uint64_t>(bytes, 1);
  // 100 rows of 1000 bytes in a file of 10000 give 1000 rows, 1031.25 with the extra, and 1032
  // returned. The cap of 4000000000 also keeps the conversion to an integer in range.
  const long double estimate = static_cast<long double>(file_bytes) * rows / bytes * 33 / 32;
  return estimate >= 4e9L ? std::uint64_t{4000000000} : static_cast<std::uint64_t>(estimate) + 1;
}

std::uint64_t estimated_rows_after(const RowTable& first, std::uint64_t chunk_rows,
                                   const InputSource& source) {
  const std::uint64_t n = first.row_count();
  // A chunk that came back short means the input has ended, so nothing follows it.
  if (n == 0 || n < chunk_rows) return 0;
  const std::optional<std::uint64_t> bytes = source.size_bytes();
  if (!bytes) return 0;
  const std::uint64_t rows = estimated_rows(first, *bytes);
  return rows > n ? rows - n : 0;
}

}  // namespace tovlex::blueprint::table_ops
