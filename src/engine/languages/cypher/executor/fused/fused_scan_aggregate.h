// The one-pass aggregate over the nodes of one node pattern: MATCH (n:T {...}) [WHERE ...]
// RETURN keys, count/sum/avg/min/max/collect(...), or RETURN DISTINCT keys (groups without
// aggregates). A collect appends each value to its group's own list, in node order.
//
// The optimizer replaces such a statement head by one FusedNodeScanAggregate clause. Its executor
// takes the pattern's candidate nodes once, evaluates the WHERE, the group keys and the aggregate
// arguments per node through compiled scan expressions (scan_expressions.h), and folds the
// arguments straight into per-group accumulators: no binding row is built per node. Groups come
// out in order of their first node; each output row holds the key and aggregate values and binds
// the scan variable to the group's first node.
//
// With the query's `parallel` option, large scans (20000 nodes when every compiled tree is cheap,
// else 5000) are cut into consecutive chunks, about four per pool worker; each chunk groups on
// its own and the chunks are merged in chunk order, so the groups, counts and tie rules are those
// of the sequential scan (only float sums may round differently). Disk graphs and graphs with
// spatial configurations always scan sequentially.
//
// Without group keys or with one key that is an Int64 or Float64 column, a WHERE (or pattern
// conditions) comparing such columns with number constants, and count/sum/avg/min/max (and
// count(DISTINCT) of integers) of such columns, are run over the column arrays block by block (a
// selection of candidates per conjunct, then each survivor into its key's group), when every
// candidate is a plain row of one heap column store; otherwise the per-node path above answers.
//
// The answers are those of the plain MATCH, WHERE and aggregating RETURN: the same equality of
// group keys (Int64 1 and Float64 1.0 are two groups), the same aggregate rules (exact integer
// sums failing with "Integer overflow in sum: result is outside the 64-bit integer range", min
// and max in the query order keeping the first of equals), the same errors. Failures are thrown
// as EngineError.
#pragma once

#include <optional>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// Hash of a list of group key values, consistent with element-wise Value equality.
struct FusedKeyHash {
  std::size_t operator()(const std::vector<Value>& key) const noexcept;
};

// Scans of at least this many candidates may run in parallel chunks: when every compiled tree is
// cheap, and otherwise.
inline constexpr std::size_t kParallelScanAggregateCheap = 20000;
inline constexpr std::size_t kParallelScanAggregate = 5000;

RowSet execute_fused_node_scan_aggregate(CypherExecutor& exec, const std::vector<Pattern>& patterns,
                                         const std::optional<Predicate>& where_predicate,
                                         const ReturnClause& return_clause);

}  // namespace tovlex::cypher
