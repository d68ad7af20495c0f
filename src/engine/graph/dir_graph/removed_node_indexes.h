// Taking removed nodes out of the per-type indexes of a graph object: the type index, the id
// indexes and the equality, composite and range index layers.
//
// The work runs once per node type touched, not once per node. Every structure is made this
// graph's own before it is written (layers flattened into one owned level, type lists flattened
// or copied out of the loaded base), so a snapshot that shares levels with this graph keeps
// answering as it did.
//
// While a write statement runs, every (index entry, node) pair taken out is journaled first, so
// a failed statement can put it back (see removal_undo.h). The position a record carries is the
// node's position in the list at the moment it was taken out, the earlier removals from the same
// list already applied; undoing the records last to first therefore restores each list exactly.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/value.h"

namespace tovlex {

class DirGraph;

using RemovedNodeSet = absl::flat_hash_set<std::uint32_t>;

// The live nodes of one removal, grouped by node type (ordered by name so the journal comes out
// the same in every run), with what was known about their id indexes before anything changed.
struct RemovedNodeGroups {
  // Type name -> (id, node) of each removed node of the type, in visiting order.
  absl::btree_map<std::string, std::vector<std::pair<Value, std::uint32_t>>> by_type;
  // Types whose id index held exactly one id per node of the type before the removal.
  absl::btree_set<std::string> complete_id_indexes;
  // Every entry of the removed set named a live node.
  bool all_live = false;
};

// Runs after the nodes have left the storage.
void remove_nodes_from_indexes(DirGraph& g, const RemovedNodeSet& removed,
                               const RemovedNodeGroups& groups);

// Whether a type list may be edited by positions rather than filtered: short lists always,
// long ones only while at most one node in 32 goes.
bool use_type_positions(std::uint64_t list_size, std::uint64_t removed_count);

}  // namespace tovlex
