/*
 * Lists node types and sizes by combining the two levels of the type index, in-memory buckets and
 * a loaded file, with recorded metadata where names alone are wanted. The full listing feeds the
 * scale grade, while the name collection feeds the user-facing list, which in turn supplies the
 * candidates for the error text's suggestion.
 */
#include "engine/graph/schema/type_counts.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/datatypes/name_suggestion.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

namespace {

bool is_internal_type(std::string_view name) {
  return name == kSkillNodeType || name == kRecipeNodeType;
}

}  // namespace

std::vector<TypeIndexEntry> type_index_entries_all(const TypeIndex& index) {
  std::vector<std::string> owned;
  owned.reserve(index.owned.size());
  for (const auto& [name, layer] : index.owned) owned.push_back(name);
  std::sort(owned.begin(), owned.end());
  std::vector<std::string> from_file;
  if (index.base) {
    for (const auto& [name, entry] : index.base->entries) {
      // A bucket takes precedence over the file entry of the same name, and a shadowed name is
      // hidden; without this check a type held at both levels would be listed twice.
      if (index.owned.contains(name) || index.shadow.contains(name)) continue;
      from_file.push_back(name);
    }
    std::sort(from_file.begin(), from_file.end());
  }
  std::vector<TypeIndexEntry> out;
  out.reserve(owned.size() + from_file.size());
  for (std::vector<std::string>* level : {&owned, &from_file}) {
    for (std::string& name : *level) {
      std::optional<NodeList> nodes = nodes_of_type(index, name);
      // A name whose lookup gives no list is dropped, so the reserved size is an upper limit.
      if (!nodes) continue;
      out.push_back(TypeIndexEntry{std::move(name), std::move(*nodes)});
    }
  }
  return out;
}

int user_type_scale(const DirGraph& graph) {
  std::uint64_t count = 0;
  for (const TypeIndexEntry& e : type_index_entries_all(graph.type_indices)) {
    // Types with a parent do not count: 20 types of which 10 have a parent give 10, and so scale
    // 0.
    if (is_internal_type(e.name) || graph.parent_types->contains(e.name)) continue;
    ++count;
  }
  if (count < 16) return 0;
  if (count <= 200) return 1;
  if (count <= 5000) return 2;
  return 3;
}

std::uint64_t count_user_nodes(const DirGraph& graph) {
  std::uint64_t internal = 0;
  for (std::string_view type : {kSkillNodeType, kRecipeNodeType})
    internal += graph.type_node_count(type);
  const std::uint64_t total = graph.node_total();
  // The counts are unsigned, so 3 - 5 would wrap to a huge number; the comparison gives 0 instead.
  return total > internal ? total - internal : 0;
}

std::vector<std::string> collect_node_type_names(const DirGraph& graph) {
  std::set<std::string> names;
  for (std::string& name : graph.type_indices.names()) names.insert(std::move(name));
  if (graph.node_type_metadata) {
    for (const auto& [name, properties] : *graph.node_type_metadata) names.insert(name);
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> node_type_names(const DirGraph& graph) {
  std::vector<std::string> names = collect_node_type_names(graph);
  std::erase_if(names, [](const std::string& name) { return is_internal_type(name); });
  return names;
}

std::string missing_node_type_text(const DirGraph& graph, std::string_view name,
                                   std::string_view missing) {
  std::string text = fmt::format("Node type '{}' {}", name, missing);
  const std::string hint = cypher::suggest_closest_name(name, node_type_names(graph));
  // Only the full stop is added because the hint brings its own leading space. Internal types are
  // never suggested, since the candidates come from node_type_names.
  if (!hint.empty()) text += "." + hint;
  return text;
}

}  // namespace tovlex
