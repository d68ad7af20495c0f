// The executors of MATCH ... RETURN/WITH <group key>, count(...) fused into one clause.
//
// Instead of binding a row per match and grouping the rows, the candidate group nodes are found
// once (the group node's own pattern, so every label and property of it is tested) and each one's
// matches are counted from it: from the relationship type's per-node count table when the far end
// is unconstrained, from the node's adjacency when only the far end's type matters, and with the
// pattern matcher anchored at the node otherwise. A group node without a match gives no row.
//
// FusedMatchReturnAggregate:
// - RETURN count(*) alone: one row with the total; a total above max_work_units fails under
//   "fused pattern count", even though the answer is a single row.
// - RETURN count(DISTINCT o) alone (o an end node, every relationship directed): one row with
//   the number of distinct o over all matches, found by walking the hops from each candidate of
//   the other end and marking the o nodes reached (a per-thread stamp array; on the query pool a
//   shared bitmap of the node slots); the second hop never reuses the first hop's relationship.
// - grouped by the node: one row per node with a match; with a top-k (ORDER BY the count LIMIT k
//   folded into the clause) exactly the first k by count, ties by node index (descending order
//   takes the larger index first, ascending the smaller); with a top-k hint (the ORDER BY has
//   further keys and stays) every group that can still reach the first k, ties included.
// - grouped by properties of the node: one row per distinct key list, in order of first
//   appearance, with the summed count; the row binds the node to the group's first candidate.
// - grouped by the node or its properties with sum/avg/min/max/collect/count of properties of
//   the far end over one directed hop: the matches are walked from the pattern's first node in
//   the plain plan's order and each one's far-end values folded into its group's accumulators;
//   when the folded columns are Int64 (or Float64 counted or taken the extremes of) and nothing
//   is collected, in any order from the far end's nodes (with the group node first, from the
//   relationship type's adjacency table), the groups still in the plain plan's order.
// - a HAVING filters the rows on every path.
//
// FusedMatchWithAggregate: the same rows for the WITH's items (the group variable keeps its node
// binding), its WHERE applied; with a second MATCH counting from the group node, each group node
// of the first MATCH counts its second-MATCH matches once per first-MATCH match it appears in.
//
// From 4096 group nodes on, the per-node counts of an in-memory graph run on the query pool;
// results keep input order.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

inline constexpr std::string_view kFusedPatternCountStage = "fused pattern count";
// Group nodes from which the per-node counts run on the query pool.
inline constexpr std::size_t kFusedAnchorParallelMin = 4096;

RowSet execute_fused_match_return_aggregate(CypherExecutor& exec,
                                            const Clause::FusedMatchReturnAggregate& clause);

RowSet execute_fused_match_with_aggregate(CypherExecutor& exec,
                                          const Clause::FusedMatchWithAggregate& clause);

}  // namespace tovlex::cypher
