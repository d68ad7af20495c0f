// Placeholder until materialised aggregation lands; removed by it.
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
RowSet execute_materialized_aggregation(CypherExecutor&, const ReturnClause&, RowSet) {
  throw InternalError(__FILE__, "aggregation is not built yet");
}
}  // namespace tovlex::cypher
