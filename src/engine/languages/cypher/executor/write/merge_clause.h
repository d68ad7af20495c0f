// MERGE: find the node, or the one relationship between two bound nodes, that a pattern
// describes, or create it; then run the ON MATCH or ON CREATE items.
//
// Two shapes are supported: one node pattern, and a path of exactly one relationship whose end
// nodes earlier clauses bound. The search prefers an id lookup, then a single-property index,
// then a composite index, and scans the label's nodes only when no index answers. MERGE counts
// nothing itself: CREATE and SET count what they do. Each row's writes take effect before the
// next row is searched, so two equal rows create one node.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// One output row per input row, in order, with the pattern's variables bound.
RowSet execute_merge(DirGraph& graph, const MergeClause& clause, RowSet rows, WriteContext& ctx,
                     MutationStats& stats);

}  // namespace tovlex::cypher
