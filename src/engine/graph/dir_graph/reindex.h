// Rebuilding a graph's derived node indexes from the nodes alive now.
//
// `reindex` is what a user runs after bulk changes (Cypher DELETE and REMOVE above all): the
// node-type index, the unique-constraint sets and every declared equality, composite and range
// index are rebuilt from the live nodes, and the lazily built id lookups are dropped so their
// next use rebuilds them. It creates no index that did not exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/graph/storage/type_index.h"

namespace tovlex {

class DirGraph;

// Node type name -> its live nodes, ascending.
using TypeNodeIndex = std::map<std::string, std::vector<std::uint32_t>>;

// The live nodes of every node type, in ascending index order, keyed by type name. Room is
// made for max(4, `expected_types`) types with an even share of the nodes each. A node type key
// the interner cannot name is a broken invariant.
TypeNodeIndex rebuild_type_index(const DirGraph& g, std::size_t expected_types);

// Installs `index` as the whole node-type index: every listed type as one shared level, no
// shadowed names and no file-backed base left.
void replace_type_index(TypeIndex& type_index, TypeNodeIndex index);

// Rebuilds every derived node index of the writable graph from its live nodes (running a
// deferred index build first when one is owed) and empties the id lookups. Reports nothing.
void reindex(DirGraph& g);

}  // namespace tovlex
