// MATCH (d:Label) straight into ORDER BY vector_score(d, ...) DESC LIMIT k, answered from the
// label's embedding store without a row per node.
//
// The clause pipeline offers a first single-label MATCH followed by a descending
// FusedVectorScoreTopK here. When the score call reads the MATCH's node and its other arguments
// are the same for every row, the store is found and the query read once, and every node of the
// label is scored straight from the store into a heap of k entries; only the kept nodes are
// projected. The rows are those of the plain plan: every node scored exactly, nodes without a
// vector scoring Null (first in a descending order, or left out under a `vector_score(...) IS NOT
// NULL` test), ties in node order, and an item that may fail evaluated on every node.
//
// Any other shape, a call whose arguments cannot be read, a missing store or a query of the
// wrong size declines (nothing is changed): the ordinary road then gives the rows or the error.
// When the store has a current index, every stored vector belongs to a node of the label and the
// call does not ask for exact scoring, the index answers: the label's nodes without a vector come
// first, then the index's nearest. How the label covers the store is kept between read-only
// queries over the same unchanged graph, so such a query does no work per node. Otherwise the
// scan is exact and is recorded in the query's retrieval notes as exact, with the reason
// "forced_exact" when the call asks for exact scoring and "no_index" when the store has no index.
#pragma once

#include <optional>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// The rows of the fused clause over the MATCH's nodes, or nothing when the route declines.
// Charges the label's node count as work units under "MATCH" before scanning.
std::optional<RowSet> execute_vector_score_over_label(CypherExecutor& exec, const MatchClause& match,
                                                      const Clause::FusedVectorScoreTopK& clause);

}  // namespace tovlex::cypher
