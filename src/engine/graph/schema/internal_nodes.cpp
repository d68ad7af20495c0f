/*
 * Recognises the two built-in node types, refuses relationships that touch them and filters their
 * nodes out of id lists. The filter relies on internal_nodes returning ascending ids.
 */
#include "engine/graph/schema/internal_nodes.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/type_counts.h"

namespace tovlex {

bool is_internal_node_type(std::string_view name) noexcept {
  return name == kSkillNodeType || name == kRecipeNodeType;
}

std::optional<std::string> internal_endpoint_refusal(std::string_view source_type,
                                                     std::string_view target_type) {
  // Falls back to the target when the source is an ordinary type, so the single test below covers
  // both ends. If both are internal, the message names the source.
  const std::string_view type = is_internal_node_type(source_type) ? source_type : target_type;
  if (!is_internal_node_type(type)) return std::nullopt;
  return fmt::format(
      "A relationship cannot start or end at a {0} node: skill and recipe nodes belong to the "
      "graph itself and stay out of queries that do not name their label, so the relationship "
      "would be hidden with them. Nothing was written. To tie a node to a skill or recipe, store "
      "the skill or recipe name as a property of the node.",
      type);
}

std::vector<std::uint32_t> internal_nodes(const DirGraph& graph) {
  std::vector<std::uint32_t> out;
  for (std::string_view type : {kSkillNodeType, kRecipeNodeType}) {
    std::optional<NodeList> list = graph.nodes_of_type(type);
    if (!list) continue;
    list->for_each([&](std::uint32_t n) { out.push_back(n); });
  }
  // Ids arrive grouped by type. Sorting puts duplicates side by side for std::unique and gives
  // drop_internal_nodes the order its binary search needs.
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
