// Settling column kinds before a chunked build types its first chunk, so that every chunk gives
// a column the same kind: votes over the first chunk, a full pass over the whole input when the
// first chunk does not decide, the type names that result, the id kinds of key columns, and
// the warning that the input was read twice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/blueprint/build/prepass.h"
#include "engine/blueprint/input/row_table.h"

namespace tovlex::blueprint::chunk_types {

// Votes the named columns of `chunk` that are not declared and that the chunk has.
void vote_chunk_columns(VoteMap& votes, const RowTable& chunk, const std::vector<std::string>& names,
                        const TextOrderedMap& declared);

// Votes (and checks the key columns of) every row of the input, ending early once nothing can
// change; on failure the maps are left as they were.
std::optional<std::string> vote_full_pass(const InputSource& source, VoteMap& votes,
                                          FlagMap& flags);

// "string", "float", "int" or "bool" per voted column, in vote order.
TextOrderedMap type_names_from_votes(const VoteMap& votes);

// Int64 for a key column of whole numbers, String otherwise.
OrderedMap<ColumnKind> id_kinds_from_flags(const FlagMap& flags);

std::optional<std::string> two_pass_warning(std::string_view label, const TextOrderedMap& inferred,
                                            bool full_pass_ran);

}  // namespace tovlex::blueprint::chunk_types
