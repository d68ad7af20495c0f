// The framed text table that str() and repr() of a query result show.
//
// The table is headed by the result's shape and shows at most 20 rows whole; a longer result
// shows its first 10 and last 5 rows around a line of ellipses. Cells are cut to 30 characters.
// The frame is drawn with box-drawing characters, or with plain ASCII when the environment asks
// for it (TOVLEX_ASCII_TABLE) or sys.stdout cannot encode the box characters.
//
// Every length and width counts Unicode scalar values, not bytes and not display columns.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex::py {

// The characters of one frame style.
struct TableCharset {
  std::string_view separator;  // written before every cell but the first
  std::string_view ellipsis;
  std::string_view top_left, top_junction, top_right, top_line;
  std::string_view vertical;
  std::string_view header_left, header_junction, header_right, header_line;
  std::string_view bottom_left, bottom_junction, bottom_right;  // the line is top_line
};

extern const TableCharset kBoxTableCharset;
extern const TableCharset kAsciiTableCharset;

inline constexpr std::size_t kTableMaxWholeRows = 20;
inline constexpr std::size_t kTableHeadRows = 10;
inline constexpr std::size_t kTableTailRows = 5;
inline constexpr std::size_t kTableMaxCellChars = 30;
inline constexpr std::size_t kTableCutKeepChars = 12;

// The frame style for the next rendering: TOVLEX_ASCII_TABLE when it holds a non-blank value
// ("0", "no", "off" and "false", in any ASCII case, ask for box drawing; anything else for
// ASCII), otherwise whether sys.stdout's encoding can encode the box characters. Needs the
// interpreter lock; never raises (every doubt of the detection means box drawing).
const TableCharset& choose_table_charset();

// Row `i` of a result as a span of its values (a row may be shorter or longer than the column
// list). Called only for the rows that are shown.
using TableRowAt = std::function<std::span<const Value>(std::size_t)>;

// The table of `row_count` rows in the given style. Only the shown rows are read.
std::string render_result_table(std::span<const std::string> columns, std::size_t row_count,
                                 const TableRowAt& row_at, const TableCharset& charset);

// The same with the style chosen by choose_table_charset() (needs the interpreter lock).
std::string render_result_table(std::span<const std::string> columns, std::size_t row_count,
                                const TableRowAt& row_at);

// Convenience for rows held in any random-access container of value sequences
// (std::vector<ValueList>, std::vector<std::vector<Value>>); the rows are read in place.
template <class Rows>
std::string render_result_table(std::span<const std::string> columns, const Rows& rows) {
  return render_result_table(columns, rows.size(), [&rows](std::size_t i) {
    const auto& row = rows[i];
    return std::span<const Value>(row.data(), row.size());
  });
}

}  // namespace tovlex::py
