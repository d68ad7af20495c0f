// The label that every node at the far end of a relationship type carries, read once per
// per-type table instead of once per relationship.
#pragma once

#include <optional>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/peer_counts.h"
#include "engine/util/deadline.h"

namespace tovlex::cypher {

// The node type of every node at the other end of `table`'s relationships of `rel_type` (the
// sources of a table by target, the targets of a table by source); none where they differ, where
// there is no relationship, or for a fork's table. The answer is kept with the table: the graph
// drops the table at every change of its relationships or a node removal (a disk graph at every
// change of its built sections), and a later table is read afresh. `deadline` is read while the
// ends are read.
std::optional<InternedKey> table_far_end_type(const GraphBackend& backend,
                                              const SharedPeerTable& table, InternedKey rel_type,
                                              const Deadline& deadline);

}  // namespace tovlex::cypher
