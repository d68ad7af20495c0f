// The fluent filters' counterpart of the Cypher lint for a property no node of the type has: a
// condition on such a property reads null for every node of that type, so a filter over it
// answers an empty (or, under an is-null test, a whole) selection about nothing. The text and
// its "Did you mean" are the Cypher warning's.
//
// Every fluent method that reads properties by name to keep or drop nodes (conditions, the
// validity fields, the position and geometry fields) asks this one check, with the names it
// reads and where the nodes it reads them on come from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/filter_condition.h"

namespace tovlex {

class CurrentSelection;
class DirGraph;

// The nodes a filter reads its names on: the selection's current level (all of the graph's
// nodes before anything is applied), a list of nodes, or the nodes of some types (the targets a
// traversal or a comparison reaches, known before they are found).
struct NodesOfTypes {
  std::vector<std::string> types;
};
using FilteredNodes =
    std::variant<const CurrentSelection*, std::span<const std::uint32_t>, NodesOfTypes>;

// The property names the condition maps read, in order, each once.
std::vector<std::string> condition_keys(const std::vector<ConditionMap>& conditions);

// One warning for each (name, node type among the filtered nodes) where no node of the type has
// the property, in the order of the names and then of the type names; `call` names the filter
// as the user called it ("where()"). None for the keys every node reads (id, title, type) or for
// a type whose properties the graph does not record.
// `consequence` ends the text: what reading null does to the call.
std::vector<std::string> unknown_filter_property_warnings(
    const DirGraph& graph, const FilteredNodes& nodes, const std::vector<std::string>& names,
    std::string_view call, std::string_view consequence = "so the condition is about nothing");

// The same for relationship properties: one warning for each name no relationship of
// `connection_type` holds, as Cypher's lint words it ("which no AUTHORED relationship has").
// None when the graph does not tell (see relationship_property_names).
std::vector<std::string> unknown_relationship_property_warnings(
    const DirGraph& graph, std::string_view connection_type, const std::vector<std::string>& names,
    std::string_view call);

// One warning for each name of `types` that names no node type or label of the graph, as
// Cypher's MATCH warns of an unknown label, with its "Did you mean"; `call` names the method as
// the user called it ("select()", "shortest_path(via_types)"). None on a graph that records no
// type at all.
std::vector<std::string> unknown_node_type_warnings(const DirGraph& graph,
                                                    const std::vector<std::string>& types,
                                                    std::string_view call);

}  // namespace tovlex
