/*
 * Exercises the selection data structure itself, without a graph: levels with their groups, the
 * fixed reading order, the rewrite of indices after compaction, and sharing between holders.
 * Selections are filled by hand and then cleared, remapped or copied, and the groups are compared
 * afterwards. Sharing goes through Arc, where make_mut gives a holder its own copy before a change
 * if others still hold the selection.
 */
#include "engine/selection/selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tovlex {
namespace {

using Groups = std::map<std::optional<std::uint32_t>, std::vector<std::uint32_t>>;

// Copying into an ordered map makes the comparison independent of hash order.
Groups groups_of(const SelectionLevel& level) {
  return Groups(level.groups.begin(), level.groups.end());
}

TEST(Selection, NewAndClearedSelectionsHoldOneEmptyLevel) {
  CurrentSelection s;
  ASSERT_EQ(s.levels.size(), 1u);
  EXPECT_TRUE(s.levels[0].groups.empty());
  EXPECT_TRUE(s.execution_plan.empty());

  // Brings the selection to three levels, so that clear() has to shrink it as well as empty it.
  for (int i = 0; i < 2; ++i) s.levels.emplace_back();
  s.levels[1].set_group(std::nullopt, {1, 2});
  s.levels[2].operations.push_back(CustomOperation{"select(:Person, include_secondary=True)"});
  for (int i = 0; i < 4; ++i) s.execution_plan.push_back(PlanStep{std::nullopt, "WHERE", {}, 7});
  s.clear();
  ASSERT_EQ(s.levels.size(), 1u);
  EXPECT_TRUE(s.levels[0].groups.empty());
  EXPECT_TRUE(s.levels[0].operations.empty());
  EXPECT_TRUE(s.execution_plan.empty());
  ASSERT_NE(s.current_level(), nullptr);
  EXPECT_EQ(s.current_level(), &s.levels[0]);

  s.levels.clear();
  // With no levels the answer is a null pointer, so callers have to check before using it.
  EXPECT_EQ(s.current_level(), nullptr);
}

TEST(Selection, SetGroupReplacesAndCounts) {
  SelectionLevel level;
  level.set_group(std::nullopt, {5, 6});
  level.set_group(3, {});
  level.set_group(std::nullopt, {7});
  // The second call for the root replaces {5, 6} instead of adding to it. An empty group for
  // parent 3 is stored as a key but adds nothing to the count.
  EXPECT_EQ(groups_of(level), (Groups{{std::nullopt, {7}}, {3, {}}}));
  EXPECT_EQ(level.node_count(), 1u);
}

TEST(Selection, GroupsAreReadRootFirstThenByParentIndex) {
  // Enough groups that the hash map's own order would show; every insertion order must read
  // back the same.
  for (const bool reversed : {false, true}) {
    SelectionLevel level;
    std::vector<std::uint32_t> parents;
    // 7 and 40 share no factor, so this yields each number from 1 to 40 once in scattered order:
    // 1, 8, 15 and so on.
    for (std::uint32_t p = 0; p < 40; ++p) parents.push_back(p * 7 % 40 + 1);
    if (reversed) std::reverse(parents.begin(), parents.end());
    for (std::uint32_t p : parents) level.set_group(p, {p * 10, p * 10 + 1});
    level.set_group(std::nullopt, {5, 4});
    // Only the groups are put in order. The nodes inside one keep the order they were given, hence
    // 5 before 4.
    std::vector<std::uint32_t> expected{5, 4};
    for (std::uint32_t p = 1; p <= 40; ++p) {
      expected.push_back(p * 10);
      expected.push_back(p * 10 + 1);
    }
    EXPECT_EQ(level.all_nodes(), expected);
    const auto ordered = level.ordered_groups();
    ASSERT_EQ(ordered.size(), 41u);
    EXPECT_FALSE(ordered.front()->first.has_value());
    EXPECT_EQ(ordered.back()->first, std::optional<std::uint32_t>(40));
  }
}

TEST(Selection, RemapAfterCompaction) {
  // Old 0 -> 0, 1 gone, 2 -> 1, 3 -> 2, 4 gone; 5 and beyond lie past the table.
  const std::vector<std::uint32_t> remap{0, 0xFFFFFFFF, 1, 2, 0xFFFFFFFF};
  CurrentSelection s;
  s.levels[0].set_group(std::nullopt, {3, 1, 0, 9, 2});  // root: survivors keep their order
  s.levels.emplace_back();
  s.levels[1].set_group(1, {2, 3});   // parent gone: the whole group goes
  s.levels[1].set_group(2, {4, 1});   // every child gone: the group stays, empty
  s.levels[1].set_group(3, {0, 5});   // child past the table dropped
  s.levels[1].operations.push_back(TraverseOperation{"KNOWS", "outgoing", 10});
  s.execution_plan.push_back(PlanStep{3, "TRAVERSE", std::nullopt, 4});
  s.remap_node_indices(remap);
  // 3 becomes 2, 1 is gone, 0 stays, 9 lies past the table and 2 becomes 1, which gives {2, 0, 1}
  // and not a sorted list.
  EXPECT_EQ(groups_of(s.levels[0]), (Groups{{std::nullopt, {2, 0, 1}}}));
  // Keys are rewritten along with the children: old parent 2 is now 1 and old parent 3 is now 2.
  // The history below, operations and plan, is not touched by a remap.
  EXPECT_EQ(groups_of(s.levels[1]), (Groups{{1, {}}, {2, {0}}}));
  ASSERT_EQ(s.levels[1].operations.size(), 1u);
  EXPECT_EQ(s.execution_plan.size(), 1u);
}

TEST(Selection, SharedSelectionsCopyOnChangeAndResetAlone) {
  Arc<CurrentSelection> a = new_shared_selection();
  a.make_mut().levels[0].set_group(std::nullopt, {1, 2, 3});
  Arc<CurrentSelection> b = a;  // a derived handle sharing the selection
  // Both handles point to one selection at this moment, so make_mut must copy before writing or a
  // would see {9}.
  b.make_mut().levels[0].set_group(std::nullopt, {9});
  EXPECT_EQ(groups_of(a->levels[0]), (Groups{{std::nullopt, {1, 2, 3}}}));
  EXPECT_EQ(groups_of(b->levels[0]), (Groups{{std::nullopt, {9}}}));

  // Resetting a shared selection leaves the other holder's state alone.
  Arc<CurrentSelection> c = b;
  // c shares its selection with b, so the reset must give c a fresh one.
  reset_selection(c);
  EXPECT_TRUE(c->levels.size() == 1 && c->levels[0].groups.empty());
  EXPECT_EQ(groups_of(b->levels[0]), (Groups{{std::nullopt, {9}}}));
  // A sole holder is cleared in place.
  const CurrentSelection* before = a.get();
  // a has been the sole holder since b split off, and the unchanged pointer shows that nothing new
  // was allocated for it.
  reset_selection(a);
  EXPECT_EQ(a.get(), before);
  EXPECT_TRUE(a->levels[0].groups.empty());
}

}  // namespace
}  // namespace tovlex
