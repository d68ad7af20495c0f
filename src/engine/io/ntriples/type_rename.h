// Renaming node types of a memory graph, merging types that end up with one name.
//
// The N-Triples loader first names the types of its entities after the items they are instances
// of (Q5) and, once every label is known, renames them to those labels (human). Two items may
// share a label, so a rename can merge a type into another one, possibly one the graph held
// before the load.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tovlex {
class DirGraph;
}

namespace tovlex::ntriples {

// Applies the (old name, new name) pairs in order. For each pair the old type's nodes are
// appended to the new name's node list (after the nodes already there), its property metadata
// joins the new name's where the new name has no entry for a property, and its nodes take the
// new type: their rows move into the new name's column store (a type renamed onto a free name
// keeps its store as it is). The id lookups of both names are dropped, to be rebuilt from the
// merged lists. Every new name must already be interned. The graph's backend must be a memory
// graph (not a fork).
void rename_node_types(DirGraph& g, const std::vector<std::pair<std::string, std::string>>& renames);

}  // namespace tovlex::ntriples
