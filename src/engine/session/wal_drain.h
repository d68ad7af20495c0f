// The drain: a commit's captured mutations become the records of its write-ahead-log frame.
//
// The log carries final states, not the steps that led there: each node the commit touched is
// logged once, as it stands at commit (or as deleted), and each relationship group (all
// relationships of one type from one node to another) as its complete member list. Nodes are
// named by (type, id) and every interned key becomes its text, so a frame replays onto a graph
// whose slots and interner differ from the writer's.
#pragma once

#include <span>
#include <vector>

#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/wal_record.h"

namespace tovlex {

class DirGraph;

namespace recording {

// The records of one frame, in log order. Captures of a durable wrapper (node identities and
// relationship groups) take the merged path; plain captures the direct one, record by record.
// The entries are read, not consumed.
std::vector<WalRecord> drain_captured(std::span<const CapturedMutation> captured,
                                      const DirGraph& graph);

}  // namespace recording
}  // namespace tovlex
