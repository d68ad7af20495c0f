/*
 * Resolves the slot to a writable graph first, so the disk access check, index build and counter
 * increment all act on that object.
 */
#include "engine/mutation/write_prologue.h"

#include "engine/graph/dir_graph/disk_persistence.h"

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/index_builders.h"

namespace tovlex {

DirGraph& prepare_graph_for_write(Arc<DirGraph>& slot) {
  DirGraph& g = DirGraph::make_writable(slot);
  ensure_disk_write_access(g);
  ensure_deferred_indexes(g);
  ++g.change_counter;
  return g;
}

}  // namespace tovlex
