#include "engine/blueprint/build/table_ops.h"

#include <functional>
#include <string>

#include <absl/container/flat_hash_set.h>

namespace tovlex::blueprint::table_ops {

namespace {

void append_row(RowTable& out, const RowTable& table, std::size_t row) {
  out.rows.push_back(table.rows[row]);
  out.missing.push_back(table.missing[row]);
  out.row_numbers.push_back(row_number_at(table, row));
}

}  // namespace

RowTable take_rows(const RowTable& table, const std::vector<std::size_t>& positions) {
  RowTable out;
  out.columns = table.columns;
  out.rows.reserve(positions.size());
  out.missing.reserve(positions.size());
  out.row_numbers.reserve(positions.size());
  for (std::size_t p : positions) append_row(out, table, p);
  return out;
}

void keep_rows(RowTable& table, const std::vector<std::uint8_t>& keep) {
  std::size_t out = 0;
  std::vector<std::uint64_t> numbers;
  numbers.reserve(table.rows.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (!keep[r]) continue;
    numbers.push_back(row_number_at(table, r));
    if (out != r) {
      table.rows[out] = std::move(table.rows[r]);
      table.missing[out] = std::move(table.missing[r]);
    }
    ++out;
  }
  table.rows.resize(out);
  table.missing.resize(out);
  table.row_numbers = std::move(numbers);
}

RowTable dedup_by_key(const RowTable& table, std::string_view key_column) {
  std::optional<std::size_t> key = table.column_index(key_column);
  if (table.columns.empty() || !key) return table;
  RowTable out;
  out.columns = table.columns;
  absl::flat_hash_set<std::string_view, std::hash<std::string_view>> seen;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (!table.missing[r][*key]) {
      const std::string& text = table.rows[r][*key];
      if (!seen.insert(std::string_view(text)).second) continue;
    }
    append_row(out, table, r);
  }
  return out;
}

}  // namespace tovlex::blueprint::table_ops
