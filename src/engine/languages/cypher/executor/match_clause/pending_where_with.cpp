// Placeholders until WHERE and WITH land; removed by them.
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
RowSet CypherExecutor::execute_where(const Predicate&, RowSet) {
  throw InternalError(__FILE__, "WHERE is not built yet");
}
RowSet execute_with(CypherExecutor&, const WithClause&, RowSet) {
  throw InternalError(__FILE__, "WITH is not built yet");
}
}  // namespace tovlex::cypher
