// The column typing the node build leans on: the input readers' typing module
// (engine/blueprint/typing/infer.h) under the names the node build uses, and the plain integer
// reader that the row filter, the time keys and the id checks share.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/blueprint/typing/infer.h"

namespace tovlex::blueprint::coltype {

using typing::TypeVotes;
using typing::classify_cell;
using typing::vote_column;
using typing::kind_from_votes;
using typing::note_fractional_cell;
using typing::ListCellWarning;
using typing::UntypedCells;
using typing::infer_columns;

// An optional sign and one or more ASCII digits inside the signed 64-bit range (no blanks).
std::optional<std::int64_t> plain_integer(std::string_view text) noexcept;

}  // namespace tovlex::blueprint::coltype
