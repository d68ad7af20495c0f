// The two derived structures a loaded graph rebuilds after its nodes and metadata are in place:
// the per-type key-slot lists (the property keys a type's column store lays its columns out by)
// and the node-type index.
#pragma once

#include "engine/graph/dir_graph/reindex.h"
#include "engine/io/file/portable/column_sections.h"
#include "engine/io/file/portable/graph_records.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovlex::graph_file {

// Rebuilds the key-slot lists, then the node-type index, and replaces the graph's key-slot map.
// With node type metadata, each declared type gets its property names in byte order (slot 0
// first), registered in the interner; without any, the lists come from the inline properties
// of the live nodes, in node order, each node's keys in ascending key order. A declared
// property name whose key is already held by a different name is refused (invalid data) and
// nothing is replaced.
void rebuild_type_key_slots(DirGraph& g);
// The same with the node lists of every type already taken from the graph's slots (as
// type_node_lists gives them), so the type index needs no pass over the nodes of its own.
void rebuild_type_key_slots(DirGraph& g, const TypeNodeLists& nodes_by_type);

// The key-slot lists from the declared node type metadata alone, the type index untouched;
// false, changing nothing, when the metadata declares no type.
bool register_declared_key_slots(DirGraph& g);

}  // namespace tovlex::graph_file
