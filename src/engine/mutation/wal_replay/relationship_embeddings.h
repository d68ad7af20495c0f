// Replay of relationship embeddings. Relationship indices do not survive a crash, so the log
// names a relationship by its group (type, source node, target node) and its position among the
// group's members. After the records are applied, the stores take their logged definitions and
// every group with a logged embedding state is rebuilt member by member, each new relationship
// taking its member's vectors.
#pragma once

#include "engine/mutation/wal_replay/replay_plan.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::wal_replay {

// Throws ReplayRefused for a malformed store declaration or group
// state (a store without type or column, of zero dimension or an unknown metric; a state without
// its group's topology, with another member count, with a vector of the wrong dimension or a
// coordinate that is not finite), and "relationship embedding group '{}' has missing endpoints"
// when a group with members has an endpoint that is gone. The caller drops the working copy.
void install_relationship_embeddings(DirGraph& g, const ReplayPlan& plan);

}  // namespace tovlex::wal_replay
