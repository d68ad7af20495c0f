/*
 * Collects type votes for undeclared columns from a chunk, extends them over the whole input when
 * some are still open, and turns the outcome into type names, id kinds and a warning. The vote and
 * flag maps are the shared state: the full pass copies them into visitor states, reads the source,
 * and writes the merged result back. Chunk votes therefore have to be in the maps before the full
 * pass, and the names and kinds are taken after it.
 */
#include "engine/blueprint/build/typed_columns.h"

#include <fmt/format.h>

#include "engine/blueprint/typing/declared_types.h"

namespace tovlex::blueprint::chunk_types {

void vote_chunk_columns(VoteMap& votes, const RowTable& chunk, const std::vector<std::string>& names,
                        const TextOrderedMap& declared) {
  for (const std::string& name : names) {
    if (declared.contains(name)) continue;
    std::optional<std::size_t> col = chunk.column_index(name);
    if (!col) continue;
    // Looked up afresh for each name, so no pointer into the map is kept across a later insertion.
    coltype::TypeVotes* v = votes.find(name);
    if (v == nullptr) v = &votes.insert_or_assign(name, coltype::TypeVotes{});
    coltype::vote_column(*v, chunk, *col);
  }
}

std::optional<std::string> vote_full_pass(const InputSource& source, VoteMap& votes,
                                          FlagMap& flags) {
  std::vector<std::string> names;
  prepass::VisitorState state;
  for (const auto& [name, v] : votes) {
    names.push_back(name);
    state.votes.push_back(v);
    // Text already seen settles a vote, as a raised flag settles a key column. With three votes,
    // one having seen text, and two flags, one raised, undecided is 2 + 1 = 3; at 0 the source is
    // not read at all.
    if (!v.saw_text) ++state.undecided;
  }
  state.vote_slots = state.votes.size();
  for (const auto& [name, f] : flags) {
    names.push_back(name);
    state.flags.push_back(f);
    if (!f) ++state.undecided;
  }
  if (state.undecided != 0) {
    // Every vote and flag only ever turns on, so parts visited apart fold into what one pass
    // gives: each part starts from the first chunk's state and the parts are or-ed together.
    std::vector<prepass::VisitorState> parts;
    std::optional<std::string> failed = source.for_each_cell_in_parts(
        names, [&](std::size_t n) { parts.assign(n, state); },
        [&](std::size_t part, std::size_t slot, std::string_view cell) {
          return prepass::cell_visitor(parts[part], slot, cell);
        });
    // Returning before the write-back below is what leaves the caller's maps untouched on failure.
    if (failed) return failed;
    for (const prepass::VisitorState& part : parts) {
      for (std::size_t k = 0; k < state.votes.size(); ++k) {
        typing::merge_votes(state.votes[k], part.votes[k]);
      }
      for (std::size_t k = 0; k < state.flags.size(); ++k) state.flags[k] |= part.flags[k];
    }
  }
  std::size_t i = 0;
  // Values return by position, so this relies on the maps iterating in the same order as when they
  // were copied out; nothing may be inserted or removed in between.
  for (auto& [_, v] : votes) v = state.votes[i++];
  i = 0;
  for (auto& [_, f] : flags) f = state.flags[i++];
  return std::nullopt;
}

TextOrderedMap type_names_from_votes(const VoteMap& votes) {
  TextOrderedMap out;
  // The kind a whole build gives the same votes, under its declared type name.
  for (const auto& [name, v] : votes)
    out.insert_or_assign(name, std::string(typing::declared_kind_name(coltype::kind_from_votes(v))));
  return out;
}

OrderedMap<ColumnKind> id_kinds_from_flags(const FlagMap& flags) {
  OrderedMap<ColumnKind> out;
  for (const auto& [name, f] : flags)
    out.insert_or_assign(name, f ? ColumnKind::String : ColumnKind::Int64);
  return out;
}

std::optional<std::string> two_pass_warning(std::string_view label, const TextOrderedMap& inferred,
                                            bool full_pass_ran) {
  if (!full_pass_ran || inferred.empty()) return std::nullopt;
  std::string names;
  for (const auto& [name, _] : inferred) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  // For label "A" and inferred columns x and y, the text starts "A: 2 column(s) have no declared
  // type (x, y)".
  return fmt::format(
      "{}: {} column(s) have no declared type ({}), so the loader read the input twice \u2014 "
      "once to infer them over every row, once to load. Declaring them keeps the type stable "
      "and skips the extra pass.",
      label, inferred.size(), names);
}

}  // namespace tovlex::blueprint::chunk_types
