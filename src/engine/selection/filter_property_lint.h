// The fluent filters' counterpart of the Cypher lint for a property no node of the type has: a
// condition on such a property reads null for every node of that type, so a where() over it
// answers an empty (or, under an is-null test, a whole) selection about nothing. The text and
// its "Did you mean" are the Cypher warning's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/datatypes/filter_condition.h"

namespace tovlex {

class CurrentSelection;
class DirGraph;

// One warning for each (condition key, node type of the selection) where no node of the type
// has the property, in the order of the keys and then of the type names; `call` names the
// filter as the user called it ("where()"). None for the keys every node reads (id, title, type)
// or for a type whose properties the graph does not record.
std::vector<std::string> unknown_filter_property_warnings(const DirGraph& graph,
                                                          const CurrentSelection& selection,
                                                          const std::vector<ConditionMap>& conditions,
                                                          std::string_view call);

}  // namespace tovlex
