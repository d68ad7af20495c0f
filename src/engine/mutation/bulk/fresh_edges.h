// Writing the relationships of a load in one pass, for a load that looks up no stored
// relationship.
//
// Such a load's writes depend on its rows alone: the first row of each (source, target) pair
// creates the pair's relationship and every later row of the pair merges into it. With the rows
// ordered by source, the repeated pairs are found within each source's run of rows, and the new
// relationships are appended to the graph together instead of being staged and added one by one.
// The graph ends up as the batch would leave it: the same relationship numbers, lists, property
// lists, counts and noted property types.
#pragma once

#include <span>
#include <string_view>

#include "engine/datatypes/data_frame.h"
#include "engine/mutation/bulk/node_type_preparation.h"
#include "engine/mutation/connection_batch.h"
#include "engine/mutation/endpoint_resolution.h"

namespace tovlex {

class DirGraph;

namespace bulk {

// Writes `rows` (ordered by source, then by row) as relationships of `connection_type`. Cell i of
// cells[c] is the value of property column columns[c] for rows[i]. Returns false, having written
// nothing, when the rows have to go through the batch instead: the batch looks up stored
// relationships, has rows already, or the type stamps provenance; a property column may hold
// lists or maps (whose node references are rebound row by row); the rows are not ordered by
// source; a pair repeats under Replace (which re-adds the relationship); or the graph takes no
// bulk append. On success the batch has the counts and keys noted and takes no more rows, and
// `rows` and `cells` are used up: the pages of what was written are given back as the load goes,
// so their contents are no longer to be read (only destroyed).
bool write_fresh_edges(DirGraph& g, ConnectionWriteBatch& batch, std::string_view connection_type,
                       std::span<ResolvedEndpoints> rows, std::span<FrameColumn> cells,
                       std::span<const PropertyColumn> columns);

}  // namespace bulk
}  // namespace tovlex
