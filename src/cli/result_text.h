// Statement results as text: the aligned table for people, CSV and pretty JSON for programs.
// Every place of the command line that prints result rows goes through render_result.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/value_sets.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {
struct QueryResult;
}

namespace tovlex::cli {

enum class TextFormat : std::uint8_t { Table, Csv, Json };

// The text of `result` in `format`, without a final line feed. `width_cap` limits every table
// column to that many characters. A relationship in a table or CSV names its endpoints by the
// own ids of `graph`'s nodes, as nodes are printed (by their places, node#N, without a graph).
std::string render_result(TextFormat format, const cypher::QueryResult& result,
                          std::optional<std::size_t> width_cap, const DirGraph* graph = nullptr);

// The CSV text of `result` followed by a line feed, handed to `sink` in pieces of about a
// mebibyte; deferred rows are computed a slice at a time against `graph`, so a large result is
// never held as text, or as computed rows, all at once.
void stream_csv(const cypher::QueryResult& result, const DirGraph& graph,
                const std::function<void(std::string_view)>& sink);

// The table's column cap: none unless standard output is a terminal; then COLUMNS clamped to
// 20..60, and 60 when COLUMNS is unset or unreadable.
std::optional<std::size_t> terminal_width();
// The same rule over given facts, for the callers' tests.
std::optional<std::size_t> terminal_width_for(bool stdout_is_terminal,
                                              std::optional<std::string_view> columns);

// `text` cut to at most `width` characters, the last one an ellipsis when cut (widths above 1).
std::string truncate_cell(std::string_view text, std::size_t width);

// `text` as one CSV field: quoted, with inner quotes doubled, when it holds a line feed, a
// carriage return, a double quote or a comma.
std::string csv_field(std::string_view text);

// The number of characters (Unicode scalar values) of a UTF-8 text; a byte that starts no
// well-formed sequence counts as one.
std::size_t char_count(std::string_view text) noexcept;

}  // namespace tovlex::cli
