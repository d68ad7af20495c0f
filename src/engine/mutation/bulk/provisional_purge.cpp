/*
 * Collects the marked nodes in one scan under a read pin, then hands the whole set to remove_nodes
 * in a single call and returns its counts.
 */
#include "engine/mutation/bulk/provisional_purge.h"

#include <string>
#include <variant>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/dir_graph/node_removal.h"

namespace tovlex::bulk {

ProvisionalPurgeCounts purge_provisional(DirGraph& graph) {
  const DiskOperationScope operation(graph);
  const std::string name = "_provisional";
  auto checked = graph.interner.keys_for_names(std::span<const std::string>(&name, 1));
  // A name collision is thrown here, before the name is interned or a node is touched.
  if (const auto* collision = std::get_if<InternerCollision>(&checked)) throw collision->to_error();
  const InternedKey key = graph.interner.intern(name);

  RemovedNodeSet doomed;
  {
    // The pin and the iterator end with this block, so neither is still open when remove_nodes
    // changes the storage.
    PinGuard pin = graph.backend.pin_reads();
    NodeIndexIter nodes = graph.backend.node_indices();
    while (std::optional<std::uint32_t> n = nodes.next()) {
      std::optional<Value> mark = graph.backend.node_property(*n, key);
      if (mark && mark->is_boolean() && mark->as_bool()) doomed.insert(*n);
    }
  }
  if (doomed.empty()) return {};
  const NodeRemovalCounts removed = graph.remove_nodes(doomed);
  return {removed.nodes, removed.relationships};
}

}  // namespace tovlex::bulk
