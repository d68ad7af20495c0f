// The node load whose rows all create nodes, written column by column: a load into a node type
// that holds no node yet, or one whose ids are all new to the type (the later chunks of a
// streamed build).
//
// When every row with a usable id creates a node, the per-row id lookups,
// the staging of a PendingNode per row and the per-cell Value round trip of the general road
// buy nothing. This road appends each frame column to the type's store in one typed pass per
// group of rows, then builds the type's id map once. It is taken only where its result is the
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
#include "engine/mutation/bulk/node_type_preparation.h"

namespace tovlex {

class DirGraph;

namespace bulk {

// Whether the rows of `data` can go the column-wise road (see above). Reads only.
bool fresh_type_road_applies(const DirGraph& g, const DataFrame& data, std::string_view type,
                             std::size_t id_column, std::span<const PropertyColumn> columns,
                             std::span<const KeyValue> stamps);

struct FreshTypeLoad {
  std::uint64_t created = 0;
  std::uint64_t unusable_ids = 0;  // rows whose id cell is missing, not written
  double apply_seconds = 0.0;      // time spent writing the groups
};

// Creates one node per row with an id, in row order and in groups of `group` rows. Titles come
// from `title_column`, or are the ids when it is absent. Each created node is appended to
// `created` as soon as it exists, so a caller that meets a thrown error knows what was written.
FreshTypeLoad create_fresh_type_rows(DirGraph& g, const DataFrame& data, std::string_view type,
                                     std::size_t id_column,
                                     std::optional<std::size_t> title_column,
                                     std::span<const PropertyColumn> columns, std::size_t group,
                                     std::vector<std::uint32_t>& created);

}  // namespace bulk
}  // namespace tovlex
