// cluster(): groups the nodes the preceding clauses bound, by location (geodesic DBSCAN or
// k-means over latitude and longitude) or by numeric properties (Euclidean DBSCAN or k-means,
// optionally min-max scaled). It runs once over all incoming rows, and its rows (node, cluster)
// replace them; noise points of DBSCAN get cluster -1.
#pragma once

#include <vector>

#include "engine/languages/cypher/executor/procedures/call_clause.h"

namespace tovlex::cypher {

class CypherExecutor;

// The rows of one cluster() call over `rows`. Refusals and the deadline and cancel stops are
// thrown (EngineError); nothing is written.
std::vector<ResultRow> execute_cluster_procedure(const CypherExecutor& exec,
                                                 const ProcedureParams& params,
                                                 const std::vector<YieldItem>& yield_items,
                                                 const std::vector<ResultRow>& rows);

}  // namespace tovlex::cypher
