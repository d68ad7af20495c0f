// MATCH (v:T {...}) heading a statement, as one row per node built straight from the scan.
//
// A first MATCH of a single labelled node pattern, with or without property conditions, without
// WHERE, named path or hint only binds each candidate node of the scan to its variable. The general matcher gets there through one
// pattern match per node (bindings by name, then copied into the row); this builds the rows from
// the scan's candidates directly, in the same order, on the query pool. The rows are the ones
// the matcher gives, so everything after (a deferred RETURN above all) reads them as before.
#pragma once

#include <optional>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// Whether `clause` is a MATCH of the shape above; a work budget leaves it to the matcher, whose
// charges it would have to repeat.
bool fused_node_scan_rows_apply(const CypherExecutor& exec, const MatchClause& clause);

// The rows of `clause` as a first MATCH with no incoming rows, or none when it is not of the
// shape above (or has more candidates than a MATCH may bind, which the matcher reports).
// Throws the scan's failure (deadline, cancel) as EngineError.
std::optional<RowSet> execute_fused_node_scan_rows(CypherExecutor& exec, const MatchClause& clause);

}  // namespace tovlex::cypher
