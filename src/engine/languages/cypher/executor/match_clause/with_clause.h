// WITH: a projection computed exactly like RETURN, then a change of scope, then its own WHERE.
//
// After the projection every row keeps only the node, relationship and path bindings that the
// items pass on by name (under an item's alias when it has one); WITH * keeps them all.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/executor/cypher_executor.h"

namespace tovlex::cypher {

// (new name, source name) per item that is a plain variable, in item order.
using RenameList = std::vector<std::pair<std::string, std::string>>;

RenameList with_rename_list(const std::vector<ReturnItem>& items);

// Rewrites the row's node, relationship and path bindings to the renames: an empty list removes
// them all; otherwise each vector becomes, per rename in order, the first entry of the source
// name under the new name. A vector that already equals the renames is left untouched. Projected
// values are never touched.
void rescope_bindings(ResultRow& row, const RenameList& renames);

}  // namespace tovlex::cypher
