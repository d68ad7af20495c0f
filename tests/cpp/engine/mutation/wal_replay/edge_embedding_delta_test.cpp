/*
 * Rebuilds the vectors stored on relationships from a loaded state and a list of events: group
 * topologies, full vector states, patches and store declarations. A group holds a member list and,
 * per store, one optional vector cell for each member in the same order. A patch refers to members
 * by their place before the commit and carries digests and store names for both sides, which must
 * match unless its result is already in place. The tests check the resulting cells or the exact
 * refusal text.
 */
#include "engine/mutation/wal_replay/edge_embedding_delta.h"

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mutation/wal_replay/apply_records.h"

namespace tovlex::wal_replay {
namespace {

const WalRelationshipIdentity kDeltaGroup{"K", "P", Value::int64(1), "P", Value::int64(2)};

EmbeddingVector delta_vec(float a, float b) { return EmbeddingVector{{a, b}, std::nullopt}; }

// The loaded group: members {w: 1} and {w: 3}; store note (2-d) with a vector for the first.
EdgeEmbeddingReplayState delta_loaded() {
  EdgeEmbeddingReplayState s;
  s.store_defs.emplace(std::pair<std::string, std::string>{"K", "note"},
                       wal::RelationshipStoreSettings{2, "cosine", std::nullopt});
  GroupEmbeddingState g;
  // Members and cells are matched by position, so a store's cell list must be as long as this one;
  // an absent vector still takes a nullopt place.
  g.members = {{{"w", Value::int64(1)}}, {{"w", Value::int64(3)}}};
  g.stores["note"] = {delta_vec(1, 0), std::nullopt};
  s.groups.emplace(EdgeKey::of(kDeltaGroup), std::move(g));
  return s;
}

// After the commit the members carry one more property each.
const std::vector<WalPropertyList> kDeltaMembers = {
    {{"w", Value::int64(1)}, {"x", Value::int64(5)}}, {{"w", Value::int64(3)}}};

// digest_group_state returns a variant; std::get throws if it holds something other than a digest,
// so a state that has none cannot pass unnoticed.
edge_embedding_digest::GroupDigest delta_digest(const GroupEmbeddingState& s) {
  return std::get<edge_embedding_digest::GroupDigest>(digest_group_state(s));
}

// The ordinal is the member's position in the group before the commit. One change suffices because
// the group has the single store note.
embedding_member::Patch prior(std::uint32_t ordinal, EmbeddingCellChange change) {
  return embedding_member::Patch{ordinal, {std::move(change)}};
}

struct DeltaCase {
  std::string name;
  // The place in this list is the member's new position, while the ordinal in a Patch entry names
  // the old one.
  std::vector<EmbeddingMemberChange> members;
  // The cells the patch produces; none for a patch that is refused.
  std::optional<GroupCells> result;
  std::string error;
  // A last change to the patch or to the events before they run.
  std::function<void(wal::EdgeGroupEmbeddingPatch&, std::vector<EdgeEmbeddingEvent>&)> tweak;
};

TEST(EdgeEmbeddingDelta, PatchesApplyTheirCellChangesOrRefuse) {
  using embedding_cell::Clear;
  using embedding_cell::Keep;
  using embedding_cell::Set;
  // The loaded cells are [(1, 0), none]. Naming ordinals 1 and then 0 with Keep gives [none, (1,
  // 0)]. Naming 1 and then a Full member gives [none, (0, 1)], and old member 0 disappears since
  // no entry names it. An ordinal may be used once and must be below 2, the number of loaded
  // members. The refused cases expect the message of the check that stops them.
  const std::vector<DeltaCase> cases = {
      {"set and clear", {prior(0, Clear{}), prior(1, Set{delta_vec(0.5f, 0.5f)})},
       GroupCells{std::nullopt, delta_vec(0.5f, 0.5f)}, "", nullptr},
      {"members change places and keep their cells", {prior(1, Keep{}), prior(0, Keep{})},
       GroupCells{std::nullopt, delta_vec(1, 0)}, "", nullptr},
      {"a new member brings its cells; an unnamed ordinal is dropped",
       {prior(1, Keep{}), embedding_member::Full{{delta_vec(0, 1)}}},
       GroupCells{std::nullopt, delta_vec(0, 1)}, "", nullptr},
      {"ordinal reused", {prior(0, Keep{}), prior(0, Keep{})}, std::nullopt,
       "prior ordinal 0 is reused", nullptr},
      {"ordinal out of range", {prior(0, Keep{}), prior(2, Keep{})}, std::nullopt,
       "prior ordinal 2 is out of range", nullptr},
      {"a member without its cells", {prior(0, Keep{}), embedding_member::Patch{1, {}}},
       std::nullopt, "relationship embedding patch member has 0 cells, expected 1", nullptr},
      {"fewer members than the topology", {prior(0, Keep{})}, std::nullopt,
       "relationship embedding patch has 1 members but final topology has 2", nullptr},
      {"base digest of another state", {prior(0, Keep{}), prior(1, Keep{})}, std::nullopt,
       "relationship embedding patch base digest mismatch for 'K'",
       [](wal::EdgeGroupEmbeddingPatch& p, auto&) { p.first_digest[0] ^= 1; }},
      {"result digest of another state", {prior(0, Set{delta_vec(0, 1)}), prior(1, Keep{})},
       std::nullopt, "relationship embedding patch result digest mismatch for 'K'",
       [](wal::EdgeGroupEmbeddingPatch& p, auto&) { p.second_digest[5] ^= 1; }},
      {"other base stores", {prior(0, Keep{}), prior(1, Keep{})}, std::nullopt,
       "relationship embedding patch for 'K' was written against base stores [\"a\", \"note\"] "
       "but recovery reconstructed [\"note\"]",
       [](wal::EdgeGroupEmbeddingPatch& p, auto&) { p.first_columns = {"a", "note"}; }},
      {"incomplete result stores", {prior(0, Keep{}), prior(1, Keep{})}, std::nullopt,
       "relationship embedding patch for 'K' does not name the complete sorted store set",
       [](wal::EdgeGroupEmbeddingPatch& p, auto&) { p.second_columns = {}; }},
      {"no topology before the patch", {prior(0, Keep{}), prior(1, Keep{})}, std::nullopt,
       "relationship embedding patch for 'K' has no preceding topology record",
       [](auto&, std::vector<EdgeEmbeddingEvent>& events) { events.erase(events.begin()); }},
      {"a store declared between topology and patch", {prior(0, Keep{}), prior(1, Keep{})},
       std::nullopt,
       "relationship embedding store 'L.t' changes between topology and embedding state",
       [](auto&, std::vector<EdgeEmbeddingEvent>& events) {
         // Position 1 is right after the topology. The store belongs to another type, L, yet
         // declaring it there is refused, so no store change may come between a topology and its
         // patch.
         events.insert(events.begin() + 1,
                       wal::RelationshipEmbeddingStore{
                           "L", "t", wal::RelationshipStoreSettings{3, std::nullopt, std::nullopt}});
       }},
  };
  for (const DeltaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EdgeEmbeddingReplayState loaded = delta_loaded();
    const GroupEmbeddingState& base = loaded.groups.begin()->second;
    // The base digest comes from the loaded state, before the topology event changes the members.
    // The result digest is filled in below for the accepted cases.
    wal::EdgeGroupEmbeddingPatch patch{kDeltaGroup, delta_digest(base), {}, {"note"}, {"note"},
                                       c.members};
    // The result digest is taken over the new members together with the expected cells, so a wrong
    // expectation would make the replay refuse the patch.
    if (c.result) {
      GroupEmbeddingState after{kDeltaMembers, {}};
      after.stores["note"] = *c.result;
      patch.second_digest = delta_digest(after);
    }
    std::vector<EdgeEmbeddingEvent> events;
    events.emplace_back(wal::EdgeGroup{kDeltaGroup, kDeltaMembers});
    // The tweak has to run before the patch is appended, because events receives a copy and later
    // edits would not reach it.
    if (c.tweak) c.tweak(patch, events);
    events.emplace_back(patch);
    if (!c.result) {
      try {
        replay_edge_embedding_events(loaded, events);
        ADD_FAILURE() << "the patch was applied";
      } catch (const ReplayRefused& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      continue;
    }
    const EdgeEmbeddingReplayState out = replay_edge_embedding_events(loaded, events);
    const GroupEmbeddingState& group = out.groups.at(EdgeKey::of(kDeltaGroup));
    EXPECT_EQ(group.members, kDeltaMembers);
    EXPECT_EQ(group.stores.at("note"), *c.result);
  }
}

// A patch whose result is already in place is skipped, even when its base no longer matches.
TEST(EdgeEmbeddingDelta, APatchWhoseResultIsInPlaceIsSkipped) {
  EdgeEmbeddingReplayState loaded = delta_loaded();
  GroupEmbeddingState after{kDeltaMembers, loaded.groups.begin()->second.stores};
  // The base side does not fit: it names a store called other and has no member entries. Applying
  // the patch would be refused, so success shows that the matching result digest was enough.
  wal::EdgeGroupEmbeddingPatch patch{kDeltaGroup, {}, delta_digest(after), {"other"}, {"note"},
                                     {}};
  const EdgeEmbeddingReplayState out = replay_edge_embedding_events(
      loaded, {wal::EdgeGroup{kDeltaGroup, kDeltaMembers}, patch});
  EXPECT_EQ(out.groups.at(EdgeKey::of(kDeltaGroup)).stores, after.stores);
}

// Full states and store declarations around topologies, and the final validation.
TEST(EdgeEmbeddingDelta, FullStatesAndStoreChangesMeetTheFinalValidation) {
  const wal::EdgeGroup topology{kDeltaGroup, kDeltaMembers};
  const wal::EdgeGroupEmbeddings full{kDeltaGroup, 2, {{"note", {delta_vec(0, 1), std::nullopt}}}};
  const wal::RelationshipEmbeddingStore drop{"K", "note", std::nullopt};
  struct Row {
    std::string name;
    std::vector<EdgeEmbeddingEvent> events;
    std::string error;  // empty: replays
  };
  // Order decides several rows. A full state needs a topology before it and must match the
  // declared stores, so after drop the listed note is refused. Re-creating note with dimension 3
  // passes the final validation because the old 2-d vectors are gone, whereas a 3-d vector written
  // for the 2-d store fails. Coordinates are counted from 0, so the infinity in second place is
  // reported as coordinate 1.
  const std::vector<Row> rows = {
      {"topology then full state", {topology, full}, ""},
      {"a topology followed by another takes no snapshot", {topology, topology, full}, ""},
      {"full state without topology", {full},
       "relationship group 'K' full state has no preceding topology record"},
      {"a last topology without a follower keeps the cells", {topology, full, topology},
       ""},
      {"member count differs",
       {topology, wal::EdgeGroupEmbeddings{kDeltaGroup, 1, {{"note", {delta_vec(0, 1)}}}}},
       "relationship group 'K' has 1 embedding members but 2 topology members"},
      {"a store repeats",
       {topology, wal::EdgeGroupEmbeddings{kDeltaGroup, 2,
                                           {{"note", {std::nullopt, std::nullopt}},
                                            {"note", {std::nullopt, std::nullopt}}}}},
       "relationship group 'K' repeats store 'note'"},
      {"a dropped store still listed", {drop, topology, full},
       "relationship group 'K' does not contain complete store state"},
      {"a dropped store leaves every group", {drop}, ""},
      {"a store created after the group's state leaves it without vectors there",
       {topology, full,
        wal::RelationshipEmbeddingStore{"K", "other", wal::RelationshipStoreSettings{3, {}, {}}}},
       ""},
      {"a store re-created at another dimension forgets the group's vectors",
       {wal::RelationshipEmbeddingStore{"K", "note", wal::RelationshipStoreSettings{3, {}, {}}}},
       ""},
      {"a vector of another dimension",
       {topology, wal::EdgeGroupEmbeddings{kDeltaGroup, 2, {{"note", {EmbeddingVector{{1, 2, 3}, {}}, std::nullopt}}}}},
       "relationship embedding 'K.note' has dimension 3, expected 2"},
      {"a coordinate that is not finite",
       {topology, wal::EdgeGroupEmbeddings{kDeltaGroup, 2,
                                           {{"note", {delta_vec(0, std::numeric_limits<float>::infinity()), std::nullopt}}}}},
       "vector coordinate 1 must be finite (got inf)"},
      {"a store of zero dimension",
       {wal::RelationshipEmbeddingStore{"K", "t", wal::RelationshipStoreSettings{0, {}, {}}}},
       "relationship embedding store 'K.t' has zero dimension"},
      {"an unknown metric",
       {wal::RelationshipEmbeddingStore{"K", "t", wal::RelationshipStoreSettings{2, "hamming", {}}}},
       "relationship embedding store 'K.t' has unknown metric 'hamming'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      replay_edge_embedding_events(delta_loaded(), row.events);
      // Reached when the replay did not refuse, so a row that expects an error fails here; an
      // unexpected refusal fails in the handler below against the empty text.
      EXPECT_EQ(row.error, "");
    } catch (const ReplayRefused& e) {
      EXPECT_EQ(std::string(e.what()), row.error);
    }
  }
}

}  // namespace
}  // namespace tovlex::wal_replay
