// Row subsets of text tables: rows by position, and the first row of each key value. Both give
// a new table whose every row carries its source row number, and leave the given one alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/blueprint/input/row_table.h"

namespace tovlex::blueprint::table_ops {

// The rows at `positions`, in that order (repeats allowed; every position must be a row).
RowTable take_rows(const RowTable& table, const std::vector<std::size_t>& positions);

// The first row of every key text (compared byte for byte); rows whose key is missing are all
// kept. A table without the key column comes back whole.
RowTable dedup_by_key(const RowTable& table, std::string_view key_column);

// Keeps, in place and in order, the rows whose `keep` flag is set, each with its flags and its
// row number (numbered from 1 by position when the table carried none).
void keep_rows(RowTable& table, const std::vector<std::uint8_t>& keep);

// Appends a column named `column` whose cells are the decimal numbers `next`, `next` + 1, ...
// down the rows, all present; `next` ends past the last one.
void append_row_counter(RowTable& table, const std::string& column, std::uint64_t& next);

// The row number of position `row`: its entry of row_numbers, else its position counted from 1.
inline std::uint64_t row_number_at(const RowTable& table, std::size_t row) {
  return row < table.row_numbers.size() ? table.row_numbers[row] : row + 1;
}

// The rows a file of `file_bytes` bytes holds at the mean row length of `first` (its cells with
// the delimiter or line end after each), and a thirty-second more, since later rows of a file
// tend to be longer (growing ids). A chunked build makes room for its nodes or relationships
// with it once, instead of regrowing the graph's arrays, and moving every record, chunk by
// chunk; an estimate that falls short still grows them as before.
std::uint64_t estimated_rows(const RowTable& first, std::uint64_t file_bytes);

// The rows of `source` estimated to follow its first chunk `first`: none unless that chunk was
// full (`chunk_rows` rows) and the source reports its size.
std::uint64_t estimated_rows_after(const RowTable& first, std::uint64_t chunk_rows,
                                   const InputSource& source);

}  // namespace tovlex::blueprint::table_ops
