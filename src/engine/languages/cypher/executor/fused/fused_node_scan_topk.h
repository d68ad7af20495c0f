// MATCH (n:T {...}) [WHERE ...] RETURN ... ORDER BY ... LIMIT k in one pass over the nodes.
//
// The optimizer replaces such a statement head by one FusedNodeScanTopK clause. Its executor takes
// the pattern's candidate nodes once, evaluates the WHERE and the sort keys per node through
// compiled scan expressions (scan_expressions.h) and offers each node to a heap of k entries; no
// binding row is built per node. Only the k kept nodes are projected through the RETURN items,
// and an item that repeats a sort key takes the key's value. Nodes with equal keys come in
// candidate order. Output rows hold the items' values only, without a binding of the scan
// variable.
//
// The answer, errors included, is that of the plain MATCH, WHERE, RETURN, ORDER BY and LIMIT: a
// WHERE or a sort key that fails on any node fails the clause (as ORDER BY does), and an item
// that can fail is evaluated on
// every node the WHERE keeps, so that a failure on a node that is not kept is reported as the
// plain projection would report it. Failures are thrown as EngineError.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// The stage the max_work_units pre-check names.
inline constexpr std::string_view kFusedNodeScanTopKStage = "fused node-scan top-k";

// Runs the clause, the budget pre-check over the graph's node total included. The first `skip`
// kept rows (those of a SKIP right after the clause, which the limit counts) are dropped before
// the projection.
RowSet execute_fused_node_scan_top_k(CypherExecutor& exec, const Clause::FusedNodeScanTopK& clause,
                                     std::uint64_t skip = 0);

}  // namespace tovlex::cypher
