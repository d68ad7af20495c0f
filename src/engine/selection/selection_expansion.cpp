/*
 * Flattens the current level's groups into one node list, has graph_algorithms grow it, and
 * overwrites that same level instead of appending one.
 */
#include "engine/selection/selection_expansion.h"

#include "engine/algorithms/selection_expansion.h"
#include "engine/util/error.h"

namespace tovlex {

void expand_selection(const DirGraph& graph, CurrentSelection& selection, std::uint64_t hops) {
  SelectionLevel* level = selection.current_level();
  if (level == nullptr) throw EngineError::invalid_argument(kNoActiveSelectionLevel);
  std::vector<std::uint32_t> nodes =
      graph_algorithms::expand_node_set(graph, level->all_nodes(), hops);
  // Must follow the expansion, which reads its starting nodes from these groups; clearing first
  // would leave nothing to expand.
  level->groups.clear();
  level->set_group(std::nullopt, std::move(nodes));
  level->written = true;
}

}  // namespace tovlex
