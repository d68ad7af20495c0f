// The loaders' cores enter a disk graph's set of active operations for their whole call and
// leave it on every way out, refusals included.
#include <gtest/gtest.h>

#include "bulk_fixture.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/mutation/bulk/provisional_purge.h"

namespace tovlex::testing {
namespace {

TEST(DiskOperations, ScopesNestAndLeaveNothingBehind) {
  DirGraph memory;
  {
    const DiskOperationScope scope(memory);
    EXPECT_EQ(disk_active_operation_count(memory), 0u);
  }

  DirGraph g;
  load_nodes(g, frame_of({"id"}, {{I(1)}, {I(2)}}), "P");
  ASSERT_EQ(g.enable_disk_mode_scratch(), std::nullopt);
  EXPECT_EQ(disk_active_operation_count(g), 0u);
  {
    const DiskOperationScope outer(g);
    EXPECT_EQ(disk_active_operation_count(g), 1u);
    {
      const DiskOperationScope inner(g);
      EXPECT_EQ(disk_active_operation_count(g), 2u);
    }
    EXPECT_EQ(disk_active_operation_count(g), 1u);
  }
  EXPECT_EQ(disk_active_operation_count(g), 0u);

  // Completed and refused calls alike leave the set empty.
  load_nodes(g, frame_of({"id"}, {{I(3)}}), "P");
  load_edges(g, frame_of({"src", "dst"}, {{I(1), I(9)}}), "R", "P", "P");
  EXPECT_EQ(disk_active_operation_count(g), 0u);
  DataFrame no_id = frame_of({"name"}, {{S("x")}});
  expect_refusal(bulk::upsert_node_rows(g, no_id, "P", "id", std::nullopt, std::nullopt));
  expect_refusal(bulk::add_connections(g, frame_of({"src"}, {{I(1)}}), "R", "P", "src", "P",
                                       "dst", std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt));
  EXPECT_EQ(disk_active_operation_count(g), 0u);
  const bulk::ProvisionalPurgeCounts purged = bulk::purge_provisional(g);
  EXPECT_EQ(purged.nodes_purged, 1u);
  EXPECT_EQ(disk_active_operation_count(g), 0u);
}

}  // namespace
}  // namespace tovlex::testing
