#include "engine/selection/selection_identity.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "../graph/dir_graph/node_write_fixture.h"
#include "engine/selection/selection.h"

namespace tovlex {
namespace selection_identity_test {

using Groups = std::map<std::optional<std::uint32_t>, std::vector<std::uint32_t>>;

Groups groups_of(const SelectionLevel& level) {
  return Groups(level.groups.begin(), level.groups.end());
}

// Four P nodes; a selection of all of them at level 0 and, at level 1, p[1] and p[2] reached
// from p[0] and p[3] reached from p[1].
struct Selected : testing::WrittenGraph {
  std::vector<std::uint32_t> p;
  Arc<CurrentSelection> selection = new_shared_selection();
  Selected() {
    for (std::int64_t i = 1; i <= 4; ++i) p.push_back(create("P", Value::int64(i)));
    CurrentSelection& s = selection.make_mut();
    s.levels[0].set_group(std::nullopt, p);
    s.levels[0].written = true;
    s.levels.emplace_back();
    s.levels[1].set_group(p[0], {p[1], p[2]});
    s.levels[1].set_group(p[1], {p[3]});
    s.levels[1].written = true;
  }
};

TEST(SelectionIdentity, WritesThatReplaceNoNodeLeaveTheSelectionAndItsSharing) {
  Selected g;
  const std::vector<SelectedNodeIdentity> noted = note_selected_identities(g.g, *g.selection);
  ASSERT_EQ(noted.size(), 4u);
  Arc<CurrentSelection> other = g.selection;
  g.create("Q", Value::int64(77));
  // A removed node that nothing replaced names nothing and stays counted.
  g.g.remove_nodes({g.p[3]});
  drop_replaced_nodes(g.g, g.selection, noted);
  EXPECT_EQ(g.selection.get(), other.get());  // nothing dropped: not copied
  EXPECT_EQ(g.selection->levels[0].node_count(), 4u);
}

TEST(SelectionIdentity, ASlotGivenToAnotherNodeLeavesEveryLevel) {
  for (const char* type : {"Q", "P"}) {
    SCOPED_TRACE(type);
    Selected g;
    Arc<CurrentSelection> other = g.selection;
    const std::vector<SelectedNodeIdentity> noted = note_selected_identities(g.g, *g.selection);
    g.g.remove_nodes({g.p[1]});
    // The freed slot goes to the next node created, of another type or of the same type with
    // another id.
    const std::uint32_t reused = g.create(type, Value::int64(77));
    ASSERT_EQ(reused, g.p[1]);
    drop_replaced_nodes(g.g, g.selection, noted);
    EXPECT_EQ(groups_of(g.selection->levels[0]),
              (Groups{{std::nullopt, {g.p[0], g.p[2], g.p[3]}}}));
    // p[1] leaves p[0]'s group; the group p[1] was the parent of goes whole.
    EXPECT_EQ(groups_of(g.selection->levels[1]), (Groups{{g.p[0], {g.p[2]}}}));
    // A handle sharing the selection keeps its own.
    EXPECT_EQ(other->levels[0].node_count(), 4u);
  }
}

TEST(SelectionIdentity, AVacantSlotFilledLaterLeavesTheSelection) {
  Selected g;
  g.g.remove_nodes({g.p[2]});
  const std::vector<SelectedNodeIdentity> noted = note_selected_identities(g.g, *g.selection);
  g.create("Q", Value::int64(77));
  drop_replaced_nodes(g.g, g.selection, noted);
  EXPECT_EQ(groups_of(g.selection->levels[0]),
            (Groups{{std::nullopt, {g.p[0], g.p[1], g.p[3]}}}));
  EXPECT_EQ(groups_of(g.selection->levels[1]), (Groups{{g.p[0], {g.p[1]}}, {g.p[1], {g.p[3]}}}));
}

TEST(SelectionIdentity, ASelectionNothingWasAppliedToNotesNothing) {
  testing::WrittenGraph g;
  g.create("P", Value::int64(1));
  EXPECT_TRUE(note_selected_identities(g.g, CurrentSelection()).empty());
}

}  // namespace selection_identity_test
}  // namespace tovlex
