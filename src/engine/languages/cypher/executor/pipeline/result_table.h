// The result table a pipeline ends in.
//
// With column names, each row's projected values become its cells, looked up by column name
// (moved out of the row; a name listed twice gets the value in its first place and Null after).
// A deferred projection is kept as it is, stamped with the graph's identity and version, and
// computed only when the rows are read. Without column names (a statement that never projected),
// the columns are the first row's variable names in byte order and node cells show the node's
// title. Large tables are built in a parallel region that samples the deadline and cancel flag.
#pragma once

#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {
class CypherExecutor;
}

namespace tovlex::cypher::pipeline {

// Takes `rows` over. The result has no statistics, PROFILE rows or diagnostics.
QueryResult build_result_table(CypherExecutor& exec, RowSet rows);

}  // namespace tovlex::cypher::pipeline
