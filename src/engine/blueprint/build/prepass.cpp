/*
 * The same cell tests serve a table in memory, where flags found by name carry over from one scan
 * to the next, and a stream, where the slot number picks the votes or the flag.
 */
#include "engine/blueprint/build/prepass.h"

namespace tovlex::blueprint::prepass {

void scan(FlagMap& flags, const RowTable& table, const std::vector<std::string>& names) {
  if (names.empty() || table.columns.empty()) return;
  for (const std::string& name : names) {
    std::optional<std::size_t> col = table.column_index(name);
    if (!col) continue;
    std::uint8_t* flag = flags.find(name);
    if (flag == nullptr) flag = &flags.insert_or_assign(name, 0);
    for (std::size_t r = 0; r < table.row_count() && !*flag; ++r)
      if (!table.is_missing(r, *col)) coltype::note_fractional_cell(*flag, table.cell(r, *col));
  }
}

bool cell_visitor(VisitorState& state, std::size_t slot, std::string_view cell) {
  if (slot < state.vote_slots) {
    coltype::TypeVotes& v = state.votes[slot];
    if (!v.saw_text) {
      coltype::classify_cell(v, cell);
      // Counted down once per slot, on the cell that settles it. The count must start at the
      // number of open slots, or reading stops too early or too late.
      if (v.saw_text) --state.undecided;
    }
  } else {
    std::uint8_t& flag = state.flags[slot - state.vote_slots];
    if (!flag) {
      coltype::note_fractional_cell(flag, cell);
      if (flag) --state.undecided;
    }
  }
  return state.undecided != 0;
}

}  // namespace tovlex::blueprint::prepass
