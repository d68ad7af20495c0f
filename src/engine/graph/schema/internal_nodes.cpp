#include "engine/graph/schema/internal_nodes.h"

#include <algorithm>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/type_counts.h"

namespace tovlex {

bool is_internal_node_type(std::string_view name) noexcept {
  return name == kSkillNodeType || name == kRecipeNodeType;
}

std::vector<std::uint32_t> internal_nodes(const DirGraph& graph) {
  std::vector<std::uint32_t> out;
  for (std::string_view type : {kSkillNodeType, kRecipeNodeType}) {
    std::optional<NodeList> list = graph.nodes_of_type(type);
    if (!list) continue;
    list->for_each([&](std::uint32_t n) { out.push_back(n); });
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void drop_internal_nodes(const DirGraph& graph, std::vector<std::uint32_t>& nodes) {
  const std::vector<std::uint32_t> internal = internal_nodes(graph);
  if (internal.empty()) return;
  std::erase_if(nodes, [&](std::uint32_t n) {
    return std::binary_search(internal.begin(), internal.end(), n);
  });
}

}  // namespace tovlex
