// The fused count clauses: whole queries that only count, answered from counts the graph keeps.
//
// The count fusion passes replace MATCH ... RETURN count(...) by one of eight clauses. Each first
// holds its count against the max_work_units budget (the count is compared, never charged), then
// builds its few result rows directly from type-index set sizes, backend totals, the cached
// per-type relationship counts or one node's adjacency. The incoming rows are ignored: the fused
// clause stands for the whole MATCH and RETURN.
#pragma once

#include <optional>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// The rows of a fused count clause; none when `clause` is not one.
std::optional<RowSet> execute_fused_count(CypherExecutor& exec, const Clause& clause);

// One row binding `alias` to `count`, with the alias as its only column.
RowSet single_count_row_set(const std::string& alias, std::int64_t count);

}  // namespace tovlex::cypher
