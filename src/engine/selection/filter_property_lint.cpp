#include "engine/selection/filter_property_lint.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/datatypes/name_suggestion.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/languages/cypher/planner/lints/schema_lints.h"
#include "engine/selection/selection.h"

namespace tovlex {

std::vector<std::string> unknown_filter_property_warnings(const DirGraph& graph,
                                                          const CurrentSelection& selection,
                                                          const std::vector<ConditionMap>& conditions,
                                                          std::string_view call) {
  const DirGraphPlanningView view(graph);
  // The types some key is unknown to, before the selection's nodes are walked: a key every type
  // records costs no walk.
  std::set<std::string> suspect_types;
  const std::vector<std::string> types = view.catalogue_type_names();
  for (const ConditionMap& map : conditions) {
    for (const ConditionEntry& entry : map) {
      for (const std::string& type : types) {
        if (cypher::is_unknown_property(view, type, entry.property)) suspect_types.insert(type);
      }
    }
  }
  if (suspect_types.empty()) return {};
  // The suspect types the selection holds nodes of (the whole graph before anything is applied).
  std::set<std::string> present;
  const SelectionLevel* level = selection.current_level();
  if (level == nullptr || !level->applied()) {
    for (const std::string& type : suspect_types) {
      if (graph.type_node_count(type) > 0) present.insert(type);
    }
  } else {
    std::set<std::uint64_t> seen_keys;
    for (const auto* group : level->ordered_groups()) {
      for (const std::uint32_t node : group->second) {
        const std::optional<InternedKey> key = graph.primary_type_of(node);
        if (!key || !seen_keys.insert(key->as_u64()).second) continue;
        std::string name(graph.interner.resolve(*key));
        if (suspect_types.contains(name)) present.insert(std::move(name));
        if (present.size() == suspect_types.size()) break;
      }
    }
  }
  std::vector<std::string> out;
  std::set<std::pair<std::string, std::string>> said;
  for (const ConditionMap& map : conditions) {
    for (const ConditionEntry& entry : map) {
      for (const std::string& type : present) {
        if (!cypher::is_unknown_property(view, type, entry.property)) continue;
        if (!said.emplace(entry.property, type).second) continue;
        out.push_back(fmt::format(
            "{} references property '{}' which no {} node has — every {} node reads it as null, "
            "so the condition is about nothing.{}",
            call, entry.property, type, type,
            cypher::suggest_closest_name(entry.property, view.catalogue_property_names(type))));
      }
    }
  }
  return out;
}

}  // namespace tovlex
