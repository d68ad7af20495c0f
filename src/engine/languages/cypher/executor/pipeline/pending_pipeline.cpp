// Placeholders until the pipeline lands; removed by it.
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
// The row set is taken by value, so rows a caller moves in are destroyed as the exception unwinds;
// catching it does not bring them back.
RowSet execute_projection(CypherExecutor&, const ReturnClause&, RowSet,
                          const std::vector<std::string>*) {
  throw InternalError(__FILE__, "projection is not built yet");
}
RowSet execute_clause(CypherExecutor&, const Clause&, RowSet) {
  throw InternalError(__FILE__, "the clause dispatcher is not built yet");
}
// Throws before the query or the row limit is read, so the caller gets no partial result.
QueryResult run_pipeline(CypherExecutor&, const CypherQuery&, std::optional<std::uint64_t>) {
  throw InternalError(__FILE__, "the pipeline driver is not built yet");
}
QueryResult execute_parsed_query(CypherExecutor&, const CypherQuery&) {
  throw InternalError(__FILE__, "the read-query runner is not built yet");
}
}  // namespace tovlex::cypher
