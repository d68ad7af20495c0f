// The node row upsert: the one road by which tabular rows become nodes of one type.
//
// Each row of the frame is identified by its id cell: a row whose (type, id) exists updates that
// node under the conflict policy, any other row creates a node. All rows are checked before the
// first write (see node_row_checks.h); rows are then staged in a MutationBatch, and the type's id
// and property indexes are brought up to date afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/mutation/bulk/reports.h"

namespace tovlex {

class DirGraph;

namespace bulk {

// Upserts the frame's rows as nodes of `node_type`, keyed by the column `unique_id_field`.
// `node_title_field` absent: the id column gives the titles of new nodes and existing titles are
// left alone. `conflict_handling` absent means "update". The frame's List and Map cells are
// rebound to this graph in place. `constraints` are the declared UNIQUE / NODE KEY / property
// type constraints to enforce (null: only the graph's schema is checked).
//
// A type loaded with a title field of another name than "title" keeps it: a load that names no
// title field takes the titles from that field's column when the frame has one, and a "title"
// column (or "title" named as the title field) beside it is refused, for a node has one title.
// `title_kind` Titles: the column `node_title_field` names holds the node titles themselves
// (a copy of another graph's nodes), whatever field the type takes them from; a column named
// as that field beside them is refused, and an empty title cell leaves the title of the node a
// row finds as it is under every policy ("replace" included).
//
// A refused call returns its message. Failures of the storage itself are thrown. The graph's
// version is left to the caller's write prologue (prepare_graph_for_write), which takes the one
// step of the whole load.
enum class TitleColumn : std::uint8_t { Field, Titles };
NodeUpsertResult upsert_node_rows(DirGraph& graph, DataFrame& data, std::string_view node_type,
                                  std::string_view unique_id_field,
                                  std::optional<std::string_view> node_title_field,
                                  std::optional<std::string_view> conflict_handling,
                                  TitleColumn title_kind = TitleColumn::Field);

// The refusal of a frame holding a column named "id" beside another id field, or nothing: "id"
// reads a node's id in every query, so such a column would be stored where nothing reads it
// (and left out by every export that writes the id under its field's name). Loads of user
// tables (frames, records, blueprint tables) call it before upsert_node_rows.
std::optional<std::string> hidden_id_column(const DataFrame& data, std::string_view id_field);

// The skipped-row summaries, appended to `warnings`: null ids first, then unusable ids.
void skipped_row_messages(std::vector<std::string>& warnings, std::uint64_t null_ids,
                          std::uint64_t unusable_ids, std::string_view id_field);

}  // namespace bulk

}  // namespace tovlex
