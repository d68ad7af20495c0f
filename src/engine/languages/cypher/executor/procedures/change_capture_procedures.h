// The change-data-capture procedures: db.cdc.enable and db.cdc.disable (state-changing, run by
// the write driver) and db.cdc.status, db.cdc.current, db.cdc.earliest and db.cdc.query (read
// procedures, run by the CALL clause). Every refusal is thrown as the statement's error and
// leaves the log and the graph as they were.
#pragma once

#include <string_view>
#include <vector>

#include "engine/languages/cypher/executor/procedures/call_clause.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// db.cdc.enable or db.cdc.disable on the writable graph: its one row (the yielded columns).
std::vector<ResultRow> execute_change_capture_write(DirGraph& graph, std::string_view lowered,
                                                    const ProcedureParams& args,
                                                    const std::vector<YieldItem>& yield_items);

// Every other db.cdc.* name on the read path. `written` is the name as the query spelt it.
std::vector<ResultRow> execute_change_capture_read(const DirGraph& graph, std::string_view lowered,
                                                   std::string_view written,
                                                   const ProcedureParams& args,
                                                   const std::vector<YieldItem>& yield_items);

}  // namespace tovlex::cypher
