// The write prologue of the front ends' bulk loads.
#pragma once

#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;

// What every bulk-loading entry of the front ends runs first: exclusive access to the graph
// (copied when shared), the owed index build (graph/dir_graph/index_builders.h), and one more on
// the graph's write counter. The build runs on the writable copy, so snapshots that share the
// loaded graph keep its owed state.
DirGraph& prepare_graph_for_write(Arc<DirGraph>& slot);

}  // namespace tovlex
