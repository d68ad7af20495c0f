// The write prologue and the deferred build of declared indexes.
//
// A graph loaded with its index rebuild deferred carries the keys of its declared property,
// composite and range indexes (DirGraph::declared_indexes) without their layers: the build is
// owed until the first operation that writes the graph or works on its indexes. Every such
// operation first tests the owed flag; when it is set the flag is cleared and the build runs,
// on the writable graph, exactly once. Reads never run it: they scan where the index would have
// answered, which gives the same rows.
#pragma once

#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;

// Builds every declared index and empties the declared lists: the index maps are the record
// from here on. The caller has cleared index_build_pending.
void build_deferred_indexes(DirGraph& g);

// The test that opens every write and index operation: when the build is owed, clears the flag
// and runs it. Returns whether it ran.
bool ensure_deferred_indexes(DirGraph& g);

// What every mutating entry of the front ends runs first: exclusive access to the graph (copied
// when shared), the owed index build, and one more on the graph's write counter. The build runs
// on the writable copy, so snapshots that share the loaded graph keep its owed state.
DirGraph& prepare_graph_for_write(Arc<DirGraph>& slot);

}  // namespace tovlex
