#include "engine/graph/schema/index_delta.h"

#include <gtest/gtest.h>

namespace tovlex {
namespace {

// A delta whose index covers `bound` rows.
IndexDelta covering(std::uint32_t bound, std::uint64_t limit = kDefaultAutoRefreshLimit) {
  IndexDelta d(limit);
  d.reset(bound);
  return d;
}

TEST(IndexDeltaTest, MarksCountOnlyCoveredRowsOnce) {
  IndexDelta d = covering(5);
  d.mark_changed(5);   // at the bound: outstanding by position already
  d.mark_changed(9);
  EXPECT_EQ(d.changed_count(), 0u);
  d.mark_changed(2);
  d.mark_changed(2);
  d.mark_changed(0);
  EXPECT_EQ(d.changed_count(), 2u);
  d.unmark(2);
  d.unmark(4);  // never marked
  EXPECT_EQ(d.changed_count(), 1u);
  EXPECT_TRUE(d.is_marked(0));
  EXPECT_FALSE(d.is_marked(2));
}

// A row a new entity took is changed too, and stays known as replaced until the next refresh,
// a reset or an undo takes the mark away; copies keep it.
TEST(IndexDeltaTest, ReplacedRowsAreChangedRowsUntilTheNextRefresh) {
  IndexDelta d = covering(5);
  d.mark_replaced(7);  // above the bound: nothing the index holds is stale there
  d.mark_changed(1);
  d.mark_replaced(3);
  EXPECT_EQ(d.changed_count(), 2u);
  EXPECT_EQ(d.replaced_count(), 1u);
  EXPECT_TRUE(d.is_replaced(3));
  EXPECT_FALSE(d.is_replaced(1));
  EXPECT_FALSE(d.is_replaced(7));
  IndexDelta copy(d);
  EXPECT_TRUE(copy.is_replaced(3));

  ASSERT_TRUE(d.take_pending(5).has_value());
  EXPECT_EQ(d.replaced_count(), 0u);
  EXPECT_FALSE(d.is_replaced(3));

  copy.unmark(3);
  EXPECT_FALSE(copy.is_replaced(3));
  copy.mark_replaced(4);
  copy.reset(5);
  EXPECT_EQ(copy.replaced_count(), 0u);
}

TEST(IndexDeltaTest, PendingCountsMarksAndRowsAboveTheBound) {
  struct Case {
    std::uint64_t rows;
    std::uint64_t expected;
  };
  IndexDelta d = covering(10);
  for (const Case& c : {Case{7, 0}, Case{10, 0}, Case{12, 2}})
    EXPECT_EQ(d.pending(c.rows), c.expected) << c.rows;
  d.mark_changed(3);
  EXPECT_EQ(d.pending(7), 1u);
  EXPECT_EQ(d.pending(12), 3u);
  // Without an index every row is outstanding.
  EXPECT_EQ(IndexDelta().pending(4), 4u);
}

TEST(IndexDeltaTest, TakePendingMovesTheBoundAndEmptiesTheMarks) {
  IndexDelta d = covering(10);
  // Nothing marked and no new rows: nothing to take, the bound stays even above the row count.
  EXPECT_FALSE(d.take_pending(10).has_value());
  EXPECT_FALSE(d.take_pending(7).has_value());
  EXPECT_EQ(d.indexed_bound(), 10u);

  // Nothing marked but new rows: an empty set and the range of new rows.
  std::optional<IndexDelta::Taken> t = d.take_pending(13);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->changed.empty());
  EXPECT_EQ(t->old_bound, 10u);
  EXPECT_EQ(t->new_bound, 13u);
  EXPECT_EQ(d.pending(13), 0u);

  d.mark_changed(4);
  d.mark_changed(11);
  t = d.take_pending(13);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->count, 2u);
  EXPECT_TRUE(t->changed.contains(4) && t->changed.contains(11));
  EXPECT_EQ(t->new_bound, 13u);
  EXPECT_EQ(d.changed_count(), 0u);
  EXPECT_EQ(d.pending(13), 0u);
  EXPECT_EQ(d.refreshes(), 2u);
}

TEST(IndexDeltaTest, SnapshotSortsAndResetKeepsTheLimit) {
  IndexDelta d = covering(100, 7);
  for (std::uint32_t r : {42u, 3u, 77u, 15u}) d.mark_changed(r);
  const IndexDelta::Snapshot s = d.snapshot();
  EXPECT_EQ(s.changed, (std::vector<std::uint32_t>{3, 15, 42, 77}));
  EXPECT_EQ(s.indexed_bound, 100u);
  EXPECT_EQ(s.auto_refresh_limit, 7u);

  // A copy is independent of its source.
  IndexDelta copy = d;
  d.reset();
  EXPECT_EQ(copy.snapshot(), s);
  EXPECT_EQ(d.indexed_bound(), 0u);
  EXPECT_EQ(d.changed_count(), 0u);
  EXPECT_EQ(d.auto_refresh_limit(), 7u);
  d.reset(5, 0);
  EXPECT_EQ(d.auto_refresh_limit(), 0u);
  EXPECT_EQ(d.indexed_bound(), 5u);
}

}  // namespace
}  // namespace tovlex
