// The code-graph procedures: affected_tests, rev_diff, dead_code and refresh_stats.
//
// They read graphs built by the code-graph builders, by their conventions: File and Function
// nodes; IMPORTS, CALLS, REFERENCES_FN, HANDLES, IMPLEMENTED_BY and DECORATES edges; the
// properties is_test, visibility, revs, rev_fp, file_path and line_number. Nothing else of the
// graph's schema is checked, and missing elements give fewer rows, never an error. All four run
// on the read path; refresh_stats only recounts the graph's cached type connectivity.
#pragma once

#include <string_view>
#include <vector>

#include "engine/languages/cypher/executor/procedures/call_clause.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// Whether `lowered` is one of the four names.
bool is_code_analysis_procedure(std::string_view lowered);

// One run of a code-analysis procedure: its rows, with only the yielded columns. Refusals are
// thrown (EngineError::cypher_execution) before anything is recounted.
std::vector<ResultRow> execute_code_analysis_procedure(const DirGraph& graph,
                                                       std::string_view lowered,
                                                       const ProcedureParams& params,
                                                       const std::vector<YieldItem>& yield_items);

}  // namespace tovlex::cypher
