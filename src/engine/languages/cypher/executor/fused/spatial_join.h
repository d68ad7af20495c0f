// The spatial join: every (container, probe) pair of two node types where the container's
// geometry strictly contains the probe's point, found through a spatial index over the
// containers' bounding boxes instead of by testing every pair.
#pragma once

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

class CypherExecutor;

// Rows binding container_var and probe_var, in probe order; the incoming rows are dropped (the
// join stands for its MATCH). The remainder, when present, keeps the rows where it is true.
RowSet execute_spatial_join(CypherExecutor& exec, const Clause::SpatialJoin& join);

}  // namespace tovlex::cypher
