// The column typing the node build leans on: type votes from text cells, the non-integral
// check of key cells, and the column builder that turns text columns into typed frame columns.
//
// The input readers' own typing module will own these rules; the node build reaches them only
// through this header, so swapping the implementation behind it leaves the build untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/blueprint/document/ordered_map.h"
#include "engine/blueprint/input/row_table.h"
#include "engine/datatypes/data_frame.h"
#include "engine/languages/cypher/executor/scalar_functions/list_column_warnings.h"

namespace tovlex::blueprint::coltype {

// What the present, non-blank cells of a column looked like.
struct TypeVotes {
  std::uint8_t saw_integer = 0;
  std::uint8_t saw_float = 0;
  std::uint8_t saw_boolean = 0;
  std::uint8_t saw_text = 0;
};

// An optional sign and one or more ASCII digits inside the signed 64-bit range (no blanks).
std::optional<std::int64_t> plain_integer(std::string_view text) noexcept;

// Records one cell's vote (nothing once the column has voted text).
void classify_cell(TypeVotes& votes, std::string_view cell);
// Votes the present cells of one column, stopping at the first text vote.
void vote_column(TypeVotes& votes, const RowTable& table, std::size_t column);
// Text beats float beats integer beats boolean; no vote at all is text.
ColumnKind kind_from_votes(const TypeVotes& votes) noexcept;
// Sets the flag once a cell is not a whole number.
void note_fractional_cell(std::uint8_t& flag, std::string_view cell);

// One record per list column whose cells were kept whole.
using ListCellWarning = cypher::ListCellIssue;

// Appends one typed column per requested name, in order: the declared kind, else the voted one.
// A name the table lacks fails before anything is added.
std::optional<std::string> infer_columns(DataFrame& frame, const RowTable& table,
                                         const std::vector<std::string>& names,
                                         const TextOrderedMap& declared,
                                         const TextOrderedMap& renames,
                                         std::vector<ListCellWarning>& list_warnings);

}  // namespace tovlex::blueprint::coltype
