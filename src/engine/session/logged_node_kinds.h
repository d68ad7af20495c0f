// The node type metadata a commit changed, as records of the commit's log frame.
//
// Property kinds are recorded by the write that first meets a property, by rules that differ
// between the write roads (a bulk load records its id and title columns, Cypher a title only
// when one is given, a constraint may widen a kind to mixed). Rows alone cannot tell them apart,
// so each frame carries the whole recorded state of every type whose entry changed, and replay
// puts that state back.
#pragma once

#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/wal_record.h"

namespace tovlex::session {

// Appends a NodeTypeKinds record to `frame` for every node type whose metadata entry differs
// from the one the log last described (all of them when the log has described none), and notes
// the current metadata as described.
void append_node_type_kinds(DirGraph& g, std::vector<WalRecord>& frame);

}  // namespace tovlex::session
