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

// Throws ReplayRefused: "missing final relationship group '{}'" when the plan lacks the group's
// members (or their number differs from the logged state), "relationship embedding group '{}'
// has missing endpoints" when a group with members has an endpoint that is gone.
void install_relationship_embeddings(DirGraph& g, const ReplayPlan& plan);

}  // namespace tovlex::wal_replay
