// The fourteen schema procedures of CALL: type, key, index and constraint listings, the per-type
// property listing, the schema graph for drawing, the typed node and relationship schemas (with
// two apoc.meta compatibility names) and three statistics procedures. They only read.
#pragma once

#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/procedures/call_clause.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// The rows of the schema procedure `lowered` (the name in lower case). Each row carries, per
// yield item in order, the value of the column the item names under its alias or name; a later
// item with the same output name replaces the earlier value.
std::vector<ResultRow> execute_schema_procedure(CypherExecutor& exec, std::string_view lowered,
                                                const std::vector<YieldItem>& yield_items,
                                                const ProcedureParams& params);

}  // namespace tovlex::cypher
