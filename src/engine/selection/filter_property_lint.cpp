/*
 * Builds warning texts for names in a filter that the graph's schema does not know: node
 * properties, relationship properties and node types. The node property check works in two stages:
 * it first asks the schema which types lack some name, then looks at the nodes only to learn which
 * of those types they hold. Nothing here changes the graph or refuses a call; an empty result
 * means there is nothing to report. Names repeated in the input are reported once by the node
 * property and node type checks, while the relationship check reports them each time.
 */
#include "engine/selection/filter_property_lint.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/datatypes/name_suggestion.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/relationship_property_names.h"
#include "engine/languages/cypher/executor/planning_views.h"
#include "engine/languages/cypher/planner/lints/schema_lints.h"
#include "engine/selection/selection.h"

namespace tovlex {

namespace {

// Adds to `present` the suspect types some of the nodes have, stopping once all are found.
template <typename Nodes>
void note_types_of(const DirGraph& graph, const Nodes& nodes,
                   const std::set<std::string>& suspect_types, std::set<std::uint64_t>& seen_keys,
                   std::set<std::string>& present) {
  for (const std::uint32_t node : nodes) {
    // Comparing sizes is enough because only members of the suspect set are ever inserted, so
    // equal sizes mean equal sets.
    if (present.size() == suspect_types.size()) return;
    const std::optional<InternedKey> key = graph.primary_type_of(node);
    // Keys are remembered whether or not their type is suspect, so a thousand nodes of one type
    // resolve its name once. The caller passes the same set for every group, which carries this
    // across groups.
    if (!key || !seen_keys.insert(key->as_u64()).second) continue;
    std::string name(graph.interner.resolve(*key));
    if (suspect_types.contains(name)) present.insert(std::move(name));
  }
}

// The suspect types the filtered nodes hold.
std::set<std::string> present_types(const DirGraph& graph, const FilteredNodes& nodes,
                                    const std::set<std::string>& suspect_types) {
  std::set<std::string> present;
  std::set<std::uint64_t> seen_keys;
  // Standing for every node, this reads the count of each suspect type instead of walking nodes; a
  // type with no nodes is left out, since no node could read the property.
  auto of_whole_graph = [&] {
    for (const std::string& type : suspect_types)
      if (graph.type_node_count(type) > 0) present.insert(type);
  };
  if (const auto* selection = std::get_if<const CurrentSelection*>(&nodes)) {
    const SelectionLevel* level = (*selection)->current_level();
    // A missing or unapplied level counts as the whole graph. An applied level that holds no nodes
    // takes the other branch and yields no types, hence no warnings.
    if (level == nullptr || !level->applied()) {
      of_whole_graph();
    } else {
      for (const auto* group : level->ordered_groups())
        note_types_of(graph, group->second, suspect_types, seen_keys, present);
    }
  } else if (const auto* list = std::get_if<std::span<const std::uint32_t>>(&nodes)) {
    note_types_of(graph, *list, suspect_types, seen_keys, present);
  } else {
    for (const std::string& type : std::get<NodesOfTypes>(nodes).types)
      if (suspect_types.contains(type) && graph.type_node_count(type) > 0) present.insert(type);
  }
  return present;
}

}  // namespace

// Names keep the order in which they are first met, which fixes the order of the warnings built
// from them: maps on (b, a) and (a, c) give b, a, c.
std::vector<std::string> condition_keys(const std::vector<ConditionMap>& conditions) {
  std::vector<std::string> keys;
  for (const ConditionMap& map : conditions)
    for (const ConditionEntry& entry : map)
      if (std::find(keys.begin(), keys.end(), entry.property) == keys.end())
        keys.push_back(entry.property);
  return keys;
}

std::vector<std::string> unknown_filter_property_warnings(
    const DirGraph& graph, const FilteredNodes& nodes, const std::vector<std::string>& names,
    std::string_view call, std::string_view consequence) {
  const DirGraphPlanningView view(graph);
  // The types some name is unknown to, before any node is looked at: a name every type records
  // costs no walk.
  std::set<std::string> suspect_types;
  const std::vector<std::string> types = view.catalogue_type_names();
  for (const std::string& name : names) {
    for (const std::string& type : types) {
      if (cypher::is_unknown_property(view, type, name)) suspect_types.insert(type);
    }
  }
  if (suspect_types.empty()) return {};
  const std::set<std::string> present = present_types(graph, nodes, suspect_types);
  std::vector<std::string> out;
  std::set<std::pair<std::string, std::string>> said;
  for (const std::string& name : names) {
    for (const std::string& type : present) {
      // A type is present because it lacks at least one of the names, not necessarily this one.
      // With A lacking only x and B lacking only y, the pairs x with B and y with A must be
      // dropped here.
      if (!cypher::is_unknown_property(view, type, name)) continue;
      // A name given twice would otherwise repeat its warning for each type.
      if (!said.emplace(name, type).second) continue;
      out.push_back(fmt::format(
          "{} references property '{}' which no {} node has — every {} node reads it as null, "
          "{}.{}",
          call, name, type, type, consequence,
          cypher::suggest_closest_name(name, view.catalogue_property_names(type))));
    }
  }
  return out;
}

std::vector<std::string> unknown_relationship_property_warnings(
    const DirGraph& graph, std::string_view connection_type, const std::vector<std::string>& names,
    std::string_view call) {
  std::vector<std::string> out;
  static constexpr std::string_view kBuiltin[] = {"id", "type", "title", "name"};
  std::optional<std::vector<std::string>> held;
  bool read = false;
  for (const std::string& name : names) {
    if (std::find(std::begin(kBuiltin), std::end(kBuiltin), name) != std::end(kBuiltin)) continue;
    // The names are fetched at the first one that is not built in, and at most once; a call with
    // only built-in names never fetches them.
    if (!read) {
      held = relationship_property_names(graph, connection_type);
      read = true;
    }
    // With no recorded names to compare against, nothing can be called unknown, so the call ends
    // without warnings.
    if (!held || held->empty()) return out;
    // The search relies on the list being sorted ascending; an unsorted one could report a
    // property that exists.
    if (std::binary_search(held->begin(), held->end(), name)) continue;
    out.push_back(fmt::format(
        "{} references property '{}' which no {} relationship has — every {} relationship reads "
        "it as null, so the condition is about nothing.{}",
        call, name, connection_type, connection_type,
        cypher::suggest_closest_name(name, *held)));
  }
  return out;
}

std::vector<std::string> unknown_node_type_warnings(const DirGraph& graph,
                                                    const std::vector<std::string>& types,
                                                    std::string_view call) {
  const DirGraphPlanningView view(graph);
  std::vector<std::string> out;
  std::set<std::string> said;
  for (const std::string& type : types) {
    const std::optional<std::string> hint = cypher::unknown_node_label_hint(view, type);
    // A hint is present only for an unknown type, and the test comes first, so known types never
    // enter the set.
    if (!hint || !said.insert(type).second) continue;
    out.push_back(fmt::format(
        "{} references unknown node label '{}' — the graph has no such type, so it matches no "
        "nodes.{}",
        call, type, *hint));
  }
  return out;
}

}  // namespace tovlex
