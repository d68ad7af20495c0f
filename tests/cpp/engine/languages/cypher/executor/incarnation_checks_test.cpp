/*
 * Checks the stamps that tell whether a bound relationship is still the one its storage slot held
 * when it was bound. A stamp pairs the statement's nonce with the slot's generation; deleting a
 * relationship advances the generation, and a later check compares the stamp with the identity's
 * present state. The tests go from no identity at all, through single slots, other statements and
 * paths, to a slot that is really freed and reused in a graph. The order matters throughout: a
 * stamp must be captured before the generation advances in order to become stale.
 */
#include "engine/languages/cypher/executor/incarnation_checks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/datatypes/prop_map.h"

#include "engine/languages/cypher/executor/relationship_reads.h"
#include "engine/util/error.h"
#include "read_fixture.h"

namespace tovlex::cypher {
namespace {

TEST(IncarnationTest, WithoutIdentityEverythingIsCurrentAndNothingIsCaptured) {
  EXPECT_EQ(capture_relationship_incarnation(nullptr, 3), std::nullopt);
  const PathStep steps[] = {{InternedKey(), 1, 3}};
  EXPECT_EQ(capture_relationship_incarnations(nullptr, steps), std::nullopt);
  EXPECT_TRUE(relationship_incarnation_is_current_at(nullptr, 3, std::nullopt));
  // With no identity the stamp is not compared with anything, so even arbitrary numbers pass.
  EXPECT_TRUE(relationship_incarnation_is_current_at(nullptr, 3, RelationshipIncarnation{5, 9}));
  EXPECT_NO_THROW(require_current_relationship(nullptr, "r", 3, std::nullopt));
}

TEST(IncarnationTest, DeletionMakesEarlierCapturesStale) {
  Arc<RelationshipIdentity> id = RelationshipIdentity::for_new_statement();
  const std::optional<RelationshipIncarnation> before = capture_relationship_incarnation(id.get(), 4);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->statement_nonce, id->statement_nonce());
  EXPECT_EQ(before->generation, 0u);
  EXPECT_TRUE(relationship_incarnation_is_current_at(id.get(), 4, before));

  id->advance_generation(4);
  // The stamp holds generation 0 while slot 4 is now at 1.
  EXPECT_FALSE(relationship_incarnation_is_current_at(id.get(), 4, before));
  // The same stamp on an untouched slot is still current there.
  EXPECT_TRUE(relationship_incarnation_is_current_at(id.get(), 5, before));
  const auto after = capture_relationship_incarnation(id.get(), 4);
  EXPECT_EQ(after->generation, 1u);
  EXPECT_TRUE(relationship_incarnation_is_current_at(id.get(), 4, after));

  // Under an identity a binding without a stamp is never current.
  EXPECT_FALSE(relationship_incarnation_is_current(id.get(), EdgeBinding{std::nullopt, 0, 0, 5}));
  // In a binding the stamp comes first and the slot last. Slot 5 above was never advanced, so the
  // missing stamp alone makes that binding stale.
  EXPECT_TRUE(relationship_incarnation_is_current(id.get(), EdgeBinding{after, 0, 0, 4}));
}

TEST(IncarnationTest, StampsOfAnotherStatementAreNeverCurrent) {
  Arc<RelationshipIdentity> first = RelationshipIdentity::for_new_statement();
  Arc<RelationshipIdentity> second = RelationshipIdentity::for_new_statement();
  // Zero is not used as a nonce, and two statements must not share one.
  EXPECT_NE(first->statement_nonce(), 0u);
  EXPECT_NE(first->statement_nonce(), second->statement_nonce());
  const auto stamp = capture_relationship_incarnation(first.get(), 2);
  // Slot 2 is at generation 0 under both identities, so only the nonce can tell them apart.
  EXPECT_FALSE(relationship_incarnation_is_current_at(second.get(), 2, stamp));
  RelValue rel(2, 0, 1, "KNOWS", PropMap::empty_shared(), stamp);
  EXPECT_TRUE(relationship_incarnation_is_current(first.get(), rel));
  EXPECT_FALSE(relationship_incarnation_is_current(second.get(), rel));
}

TEST(IncarnationTest, PathCaptureGivesOneStampPerStep) {
  Arc<RelationshipIdentity> id = RelationshipIdentity::for_new_statement();
  // Two advances put slot 8 at generation 2; its neighbours 7 and 9 stay at 0.
  id->advance_generation(8);
  id->advance_generation(8);
  const PathStep steps[] = {{InternedKey(), 1, 7}, {InternedKey(), 2, 8}, {InternedKey(), 3, 9}};
  auto stamps = capture_relationship_incarnations(id.get(), steps);
  ASSERT_TRUE(stamps.has_value());
  ASSERT_EQ(stamps->size(), 3u);
  std::vector<std::uint32_t> generations;
  for (const auto& s : *stamps) {
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->statement_nonce, id->statement_nonce());
    generations.push_back(s->generation);
  }
  // The stamps follow the order of the steps, and each is read from its own step's slot, the last
  // field of the step.
  EXPECT_EQ(generations, (std::vector<std::uint32_t>{0, 2, 0}));
}

TEST(IncarnationTest, DeleteRefusesStaleAndUnstampedRelationships) {
  Arc<RelationshipIdentity> id = RelationshipIdentity::for_new_statement();
  const auto stamp = capture_relationship_incarnation(id.get(), 1);
  EXPECT_NO_THROW(require_current_relationship(id.get(), "r", 1, stamp));
  // From here the stamp taken at generation 0 is out of date, although it passed one line earlier.
  id->advance_generation(1);
  struct Case {
    std::optional<RelationshipIncarnation> stamp;
    std::string message;
  };
  // The two refusals have separate messages, so a binding that never had a stamp is not reported
  // as a reused slot.
  const Case cases[] = {
      {stamp, "Relationship 'r' is stale after its storage slot was reused"},
      {std::nullopt, "Relationship 'r' has no statement-local identity"},
  };
  for (const Case& c : cases) {
    try {
      require_current_relationship(id.get(), "r", 1, c.stamp);
      ADD_FAILURE() << "expected: " << c.message;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// A relationship deleted in a statement whose slot a later CREATE takes again: the slot reads as
// the newcomer, so only the stamp tells the old binding apart.
TEST(IncarnationTest, ReusedSlotIsToldApartByItsStamp) {
  read_fixture::ReadGraph f;
  Arc<RelationshipIdentity> id = RelationshipIdentity::for_new_statement();
  // The stamp has to be taken while the old relationship still exists.
  const EdgeBinding bound{capture_relationship_incarnation(id.get(), f.lives), f.ann, f.oslo,
                          f.lives};
  f.g.backend.remove_edge(f.lives);
  // Removing the edge from the backend does not involve the identity, so the test advances the
  // generation itself.
  id->advance_generation(f.lives);
  const std::uint32_t reused = read_fixture::add_edge(f.g, f.bee, f.oslo, "VISITED");
  // The test depends on the store handing out the freed slot again; with a new slot it would show
  // nothing about reuse.
  ASSERT_EQ(reused, f.lives);
  ASSERT_TRUE(relationship_value_for_slot(f.g, reused, std::nullopt).has_value());
  // The slot holds a readable relationship at this point, so checking that it exists would wrongly
  // accept the old binding.
  EXPECT_FALSE(relationship_incarnation_is_current(id.get(), bound));
  EXPECT_TRUE(relationship_incarnation_is_current(
      id.get(), EdgeBinding{capture_relationship_incarnation(id.get(), reused), f.bee, f.oslo,
                            reused}));
}

}  // namespace
}  // namespace tovlex::cypher
