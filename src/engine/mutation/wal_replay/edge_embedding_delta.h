// Ordered replay of relationship embedding records. The log carries a group's vectors right
// after its topology record, either whole or as a patch against the group's state just before
// that topology record; a patch names the digests of the state it was written against and of the
// state it produces, so replay can refuse a patch that would land on the wrong state. The
// replay runs over its own state (store definitions and every group's members and cells) and
// never touches the graph; the caller installs what it returns.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/graph/storage/edge_embedding_digest.h"
#include "engine/graph/storage/wal_record.h"
#include "engine/mutation/wal_replay/replay_plan.h"

namespace tovlex::wal_replay {

using GroupCells = std::vector<std::optional<EmbeddingVector>>;

// One group's members (property lists, in member order) and, per store (text column), one cell
// slot per member.
struct GroupEmbeddingState {
  std::vector<WalPropertyList> members;
  std::map<std::string, GroupCells> stores;
};

// Connection type, source type, source id (storage order), target type, target id.
struct EdgeKeyOrder {
  bool operator()(const EdgeKey& a, const EdgeKey& b) const;
};

struct EdgeEmbeddingReplayState {
  std::map<std::pair<std::string, std::string>, wal::RelationshipStoreSettings> store_defs;
  std::map<EdgeKey, GroupEmbeddingState, EdgeKeyOrder> groups;
};

// The digest of an owned group state.
std::variant<edge_embedding_digest::GroupDigest, std::string> digest_group_state(const GroupEmbeddingState& state);

// Applies the events in order and validates the result; throws ReplayRefused with the reason at
// the first record that does not fit (nothing of the partial state is kept).
EdgeEmbeddingReplayState replay_edge_embedding_events(EdgeEmbeddingReplayState state,
                                                      const std::vector<EdgeEmbeddingEvent>& events);

// Every group holds exactly the stores defined for its connection type, one cell per member in
// each, every vector of its store's dimension with finite coordinates. Throws ReplayRefused.
void validate_edge_embedding_state(const EdgeEmbeddingReplayState& state);

}  // namespace tovlex::wal_replay
