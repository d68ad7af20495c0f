// REMOVE: property removals on nodes and relationships and secondary-label removals on nodes,
// row by row.
//
// The clause entry first turns relationships held only as projected values back into checked
// relationship bindings, then applies the items. The rows pass on unchanged. A removed property
// or label counts one properties_removed; REMOVE never writes freshness stamps. The first
// failure throws; what was removed before it stays.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// Runs one REMOVE clause over the rows (which pass on unchanged).
void execute_remove(DirGraph& graph, const RemoveClause& clause, const std::vector<ResultRow>& rows,
                    WriteContext& ctx, MutationStats& stats);

// Applies the items to every row. Also what a replacing SET map item runs first.
void apply_remove_items(DirGraph& graph, const std::vector<RemoveItem>& items,
                        const std::vector<ResultRow>& rows, WriteContext& ctx,
                        MutationStats& stats);

// Takes a secondary label off a node: true when the node carried it. Refuses a label the
// materialized ontology manages and the node's primary type.
bool remove_label(DirGraph& graph, std::uint32_t node, InternedKey label);

}  // namespace tovlex::cypher
