// The property names the relationships of one type may hold, from the keys the storage notes as
// relationships are written (relationship_property_keys.h), so the answer costs no walk of the
// relationships on a graph of any size. A lint asks it whether a name some statement or filter
// reads is held by any relationship of the type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

class DirGraph;

// Every property name some relationship of `type` was given, sorted (a name whose last holder
// lost it may stay among them); none when the graph records no relationship of the type.
std::optional<std::vector<std::string>> relationship_property_names(const DirGraph& graph,
                                                                    std::string_view type);

}  // namespace tovlex
