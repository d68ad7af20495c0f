// Placeholders until the MATCH executors land; removed by them.
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
RowSet CypherExecutor::execute_match(const MatchClause&, RowSet, const Predicate*) {
  throw InternalError(__FILE__, "MATCH is not built yet");
}
RowSet CypherExecutor::execute_optional_match(const MatchClause&, RowSet) {
  throw InternalError(__FILE__, "OPTIONAL MATCH is not built yet");
}
}  // namespace tovlex::cypher
