// Column typing: text columns of a RowTable become typed DataFrame columns, by the type name a
// blueprint declares for a column or, without one, by the votes of its cells.
//
// Voting (`TypeVotes`, engine/io/csv/cell_votes.h) types a column without a declared kind.
//
// Cells that a column's kind cannot read become missing entries; `infer_columns` counts them
// per column (`UntypedCells`) so that the builders can say so in the load report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/blueprint/document/ordered_map.h"
#include "engine/blueprint/input/row_table.h"
#include "engine/datatypes/data_frame.h"
#include "engine/io/csv/cell_votes.h"

namespace tovlex::typing {

// Votes every non-missing cell of one column, stopping at the first text vote.
void vote_column(TypeVotes& votes, const blueprint::RowTable& table, std::size_t column) noexcept;

// Sets `flag` once a non-blank cell is not a whole number of the signed 64-bit range (neither a
// plain integer nor a decimal text whose exact value is such a number); nothing once it is set.
void note_fractional_cell(std::uint8_t& flag, std::string_view cell) noexcept;

// A column of a list kind whose cells were kept whole as one-element lists because they are
// not JSON arrays but hold a separator; or (`wide_integers`) a column typed text by its votes
// because it holds integers past the 64-bit range, counted here.
struct ListCellWarning {
  std::string column;
  std::uint64_t count = 0;
  std::uint64_t first_row = 0;
  std::string first_sample;
  bool wide_integers = false;
};

// A column of a typed kind whose present cells its kind could not read (each became a missing
// entry).
struct UntypedCells {
  std::string column;
  std::string kind;  // "int", "float", "bool", "date"
  std::uint64_t count = 0;
  std::uint64_t first_row = 0;
  std::string first_sample;
};

// The load-report texts of the list-cell (and wide-integer) records, one per record, opened by
// `label` ("node 'X'", "fk_edge 'E' (node 'X')", "junction 'J' (node 'X')").
std::vector<std::string> list_column_warnings(std::string_view label,
                                              const std::vector<ListCellWarning>& records);
// The same for untyped-cell records.
std::vector<std::string> untyped_cell_warnings(std::string_view label,
                                               const std::vector<UntypedCells>& records);

// One element of a JSON list cell as a Value: null, booleans, integers within 64 bits, other
// numbers as floats, strings; arrays and objects as their compact JSON text.
Value json_cell_value(const nlohmann::json& value);

// Appends one typed column per requested name, in order: the declared type (by source column
// name) when it is a known type name, else the votes. `renames` gives output names by source
// column. Every column is built before any is added, so a requested name the table lacks
// ("Column '{}' not found in CSV (available: {})") leaves the frame untouched; a refusal of
// add_column gives "add_column failed: {}". List cells kept whole are recorded in
// `list_warnings`; when `untyped` is given, cells a typed kind could not read are counted
// there. A column typed text by its votes for its integers past the 64-bit range has those
// cells counted in `list_warnings`; `wide_by_vote` names the declared columns whose "string"
// came from such votes over the whole input (a chunked build settles kinds before its chunks).
std::optional<std::string> infer_columns(DataFrame& frame, const blueprint::RowTable& table,
                                         const std::vector<std::string>& requested,
                                         const blueprint::TextOrderedMap& declared,
                                         const blueprint::TextOrderedMap& renames,
                                         std::vector<ListCellWarning>& list_warnings,
                                         std::vector<UntypedCells>* untyped = nullptr,
                                         const std::vector<std::string>* wide_by_vote = nullptr);

// The voted columns (in vote order) that the votes type text for their integers past the
// 64-bit range alone.
template <class VoteMap>
std::vector<std::string> wide_integer_columns(const VoteMap& votes) {
  std::vector<std::string> out;
  for (const auto& [name, v] : votes)
    if (v.saw_wide_integer && !v.saw_text) out.push_back(name);
  return out;
}

// Builds one typed column of `kind` from a column of the table (the cell rules of
// infer_columns), recording list and untyped cells like it.
FrameCells typed_cells(const blueprint::RowTable& table, std::size_t column, ColumnKind kind,
                       std::string_view source_name, std::vector<ListCellWarning>& list_warnings,
                       std::vector<UntypedCells>* untyped);

}  // namespace tovlex::typing
