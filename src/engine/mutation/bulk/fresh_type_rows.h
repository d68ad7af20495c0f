// The node load whose rows all create nodes, written column by column: a load into a node type
// that holds no node yet, or one whose ids are all new to the type (the later chunks of a
// streamed build).
//
// When every row with a usable id creates a node, the per-row id lookups,
// the staging of a PendingNode per row and the per-cell Value round trip of the general road
// buy nothing. This road appends each frame column to the type's store in one typed pass per
// group of rows, and builds the type's id map once (for text ids into an empty type, before
// the rows are written: the map is what shows the ids distinct). It is taken only where its result is the
// general road's, node for node and column for column: an integer (Int64 or UniqueId) or text
// id column whose ids are all distinct (a repeated id would merge into the node made by its first
// row) and, for a type with nodes, none of them the id of one of its nodes (provisional stubs
// included: such a row merges), no provenance stamps, distinct property keys and a backend that is not a disk graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/id_map.h"
#include "engine/mutation/bulk/node_type_preparation.h"

namespace tovlex {

class DirGraph;

namespace bulk {

// Whether the rows of `data` can go the column-wise road (see above). Reads only. For a type
// with no node and a text id column, whether the ids are distinct is learnt by building the
// type's id map: when the road applies, `prepared_ids` (if given) receives it, each id under
// its row's place among the rows with an id (0, 1, ...), for create_fresh_type_rows.
bool fresh_type_road_applies(const DirGraph& g, const DataFrame& data, std::string_view type,
                             std::size_t id_column, std::span<const PropertyColumn> columns,
                             std::span<const KeyValue> stamps,
                             std::optional<IdMap>* prepared_ids = nullptr);

struct FreshTypeLoad {
  std::uint64_t created = 0;
  std::uint64_t unusable_ids = 0;  // rows whose id cell is missing, not written
  double apply_seconds = 0.0;      // time spent writing the groups
};

// Creates one node per row with an id, in row order and in groups of `group` rows. Titles come
// from `title_column`, or are the ids when it is absent. Each created node is appended to
// `created` as soon as it exists, so a caller that meets a thrown error knows what was written.
// `prepared_ids`: the map fresh_type_road_applies built over the rows, which becomes the type's
// id map once the rows are nodes (instead of one built from the ids again).
FreshTypeLoad create_fresh_type_rows(DirGraph& g, const DataFrame& data, std::string_view type,
                                     std::size_t id_column,
                                     std::optional<std::size_t> title_column,
                                     std::span<const PropertyColumn> columns, std::size_t group,
                                     std::vector<std::uint32_t>& created,
                                     std::optional<IdMap> prepared_ids = std::nullopt);

}  // namespace bulk
}  // namespace tovlex
