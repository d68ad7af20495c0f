// Which node each slot of a selection held, so that the slots a write frees or hands to another
// node can leave the selection afterwards.
//
// A selection holds node indices only, and a deleted node's index is handed to the next node
// created. Before a write through a handle that holds a selection, the type and id of every
// selected node is noted; after it, an index that now holds a node of another type or id (or a
// node where it held none) is dropped from every level, a group whose parent went with it, as a
// renumbering drops them. An index whose node was removed and not replaced stays: it names no
// node, and still counts in len() and indices().
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/util/arc.h"
#include "engine/datatypes/interned_key.h"

namespace tovlex {

class CurrentSelection;
class DirGraph;

struct SelectedNodeIdentity {
  std::uint32_t slot = 0;
  InternedKey type;
  Value id;
  bool vacant = false;  // the slot held no node when noted
};

// The selected slots (parents included) with their node's type and id, by ascending slot; empty
// for a selection nothing was applied to.
std::vector<SelectedNodeIdentity> note_selected_identities(const DirGraph& graph,
                                                           const CurrentSelection& selection);

// Drops from `selection` every noted slot that now holds another node than the noted one.
// A selection shared with other handles is copied first, only when something is dropped.
// Returns whether some noted slot that stays in the selection holds no node now.
bool drop_replaced_nodes(const DirGraph& graph, Arc<CurrentSelection>& selection,
                         const std::vector<SelectedNodeIdentity>& noted);

}  // namespace tovlex
