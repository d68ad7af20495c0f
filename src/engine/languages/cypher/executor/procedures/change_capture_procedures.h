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

// The refusal of db.cdc.enable where the caller keeps no change log.
inline constexpr std::string_view kChangeCaptureNeedsPythonText =
    "db.cdc.enable: change data capture is a feature of the Python API. The change log lives in "
    "the process that enabled it, and the command line and the MCP server keep none, so capture "
    "here would answer enabled and record nothing. Open the graph in Python (tovlex.load(...)), "
    "run CALL db.cdc.enable() on it and read db.cdc.query() in that process.";

// db.cdc.enable or db.cdc.disable on the writable graph: its one row (the yielded columns).
// With `keeps_no_change_log` (a caller that publishes no change events) db.cdc.enable is
// refused, as capture would answer enabled and record nothing.
std::vector<ResultRow> execute_change_capture_write(DirGraph& graph, std::string_view lowered,
                                                    const ProcedureParams& args,
                                                    const std::vector<YieldItem>& yield_items,
                                                    bool keeps_no_change_log = false);

// Every other db.cdc.* name on the read path. `written` is the name as the query spelt it.
std::vector<ResultRow> execute_change_capture_read(const DirGraph& graph, std::string_view lowered,
                                                   std::string_view written,
                                                   const ProcedureParams& args,
                                                   const std::vector<YieldItem>& yield_items);

}  // namespace tovlex::cypher
