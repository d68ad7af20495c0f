// The prepass over an input's text cells: whether the key columns hold only whole numbers (so
// ids can be read as integers), and, while an input is streamed, which kind each column without
// a declared type will get. Both stop looking at a column once its answer can no longer change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/blueprint/build/column_typing.h"
#include "engine/blueprint/document/ordered_map.h"
#include "engine/blueprint/input/row_table.h"

namespace tovlex::blueprint {

// Column name -> votes, in the order the columns were first voted on.
using VoteMap = OrderedMap<coltype::TypeVotes>;
// Key column name -> set once the column holds a value that is not a whole number.
using FlagMap = OrderedMap<std::uint8_t>;

}  // namespace tovlex::blueprint

namespace tovlex::blueprint::prepass {

// Scans the named columns of a table held in memory into `flags` (adding an entry for each name
// the table has; an entry already set is not scanned again).
void scan(FlagMap& flags, const RowTable& table, const std::vector<std::string>& names);

// The state of one streamed read: slots [0, vote_slots) are the columns to infer, the rest the
// key columns.
struct VisitorState {
  std::size_t vote_slots = 0;
  std::vector<coltype::TypeVotes> votes;
  std::vector<std::uint8_t> flags;
  std::size_t undecided = 0;
};

// Takes one present cell of slot `slot`; false once no column is left undecided.
bool cell_visitor(VisitorState& state, std::size_t slot, std::string_view cell);

}  // namespace tovlex::blueprint::prepass
