// Replay of relationship embeddings. Relationship indices do not survive a crash, so the log
// names a relationship by its group (type, source node, target node) and its position among the
// group's members. After the records are applied, the stores take their logged definitions and
// every group with a logged embedding state is rebuilt member by member, each new relationship
// taking its member's vectors.
#pragma once

#include <vector>

#include "engine/mutation/wal_replay/replay_plan.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::wal_replay {

// Replays the window's relationship embedding records in log order over the loaded graph's
// stores and groups (the groups a patch names are read from the graph as they stand) and gives
// the final state of every group that has an embedding record in the window. Runs before any
// record is applied. Throws ReplayRefused for a malformed store declaration, a state or patch
// that does not fit its group (a patch whose base is not the state it was written against, a
// result that does not reproduce its digest) or a final state that breaks the store
// definitions (a missing store, a vector of the wrong dimension, a coordinate that is not
// finite).
std::vector<wal::EdgeGroupEmbeddings> replay_relationship_embedding_log(const DirGraph& g,
                                                                        const ReplayPlan& plan);

// After the records are applied: the stores take their logged definitions and every group of
// `groups` is rebuilt member by member, each new relationship taking its member's vectors.
// Throws "relationship embedding group '{}' has missing endpoints" when a group with members has
// an endpoint that is gone. The caller drops the working copy.
void install_relationship_embeddings(DirGraph& g, const ReplayPlan& plan,
                                     const std::vector<wal::EdgeGroupEmbeddings>& groups);

}  // namespace tovlex::wal_replay
