/*
 * Exercises DiskGraph::compact, which merges the persisted edge sections with later additions and
 * removals and renumbers the surviving edges from 0. Graphs come from hand-built sections or from
 * a MemoryGraph, are changed through calls such as add_edge and remove_edge, and are then
 * compacted. Results are read back through sorted adjacency walks and a weight property, using the
 * new edge indices, since old ones may name another edge afterwards.
 */
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/memory_graph.h"

namespace tovlex {
namespace disk_compact_test {

namespace fs = std::filesystem;

const InternedKey kCompactPerson = InternedKey::from_name("Person");
const InternedKey kCompactKnows = InternedKey::from_name("KNOWS");
const InternedKey kCompactLikes = InternedKey::from_name("LIKES");
const InternedKey kCompactWeight = InternedKey::from_name("weight");

class DiskCompactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovlex_compacttest_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Nodes 0..3 (slot 2 free); edges 0: 0 -KNOWS-> 1, 1: 0 -LIKES-> 3, 2: 1 -KNOWS-> 3,
  // 3: vacant, 4: 3 -KNOWS-> 3.
  static DiskSections sections() {
    DiskSections s;
    for (NodeSlot slot : {NodeSlot{kCompactPerson, 0, 1}, NodeSlot{kCompactPerson, 1, 1},
                          NodeSlot{}, NodeSlot{kCompactPerson, 3, 1}})
      s.node_slots.push(slot);
    for (EdgeEndpoint ep :
         {EdgeEndpoint{0, 1, kCompactKnows}, EdgeEndpoint{0, 3, kCompactLikes},
          EdgeEndpoint{1, 3, kCompactKnows}, EdgeEndpoint{}, EdgeEndpoint{3, 3, kCompactKnows}})
      s.endpoints.push(ep);
    // Node n owns the entries from offset n up to offset n + 1. Node 0 gets [0, 2), edges 0 and 1,
    // and free node 2 gets the empty range [3, 3). Four slots therefore need five offsets.
    for (std::uint64_t o : {0, 2, 3, 3, 4}) s.out_offsets.push(o);
    for (AdjacencyEntry a : {AdjacencyEntry{1, 0}, AdjacencyEntry{3, 1}, AdjacencyEntry{3, 2},
                             AdjacencyEntry{3, 4}})
      s.out_edges.push(a);
    // The same layout by target: node 3 gets [1, 4), edges 1, 2 and 4. The self-loop, edge 4, is
    // listed in both directions.
    for (std::uint64_t o : {0, 0, 1, 1, 4}) s.in_offsets.push(o);
    for (AdjacencyEntry a : {AdjacencyEntry{0, 0}, AdjacencyEntry{0, 1}, AdjacencyEntry{1, 2},
                             AdjacencyEntry{3, 4}})
      s.in_edges.push(a);
    return s;
  }

  // (edge, peer) pairs of a node's walk in one direction, by edge (a build groups a range by
  // connection type, whose key order these tests do not fix).
  static std::vector<std::pair<std::uint32_t, std::uint32_t>> walk(const DiskGraph& g,
                                                                   std::uint32_t node,
                                                                   Direction d) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    EdgeCursor::DiskStep step = g.edge_iter(node, d);
    // The step gives one edge per call and an empty result at the end.
    while (auto ref = step())
      out.emplace_back(ref->edge, d == Direction::Outgoing ? ref->target : ref->source);
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::int64_t weight(const DiskGraph& g, std::uint32_t e) {
    // -1 stands for an edge without properties; the weights stored in these tests are positive, so
    // the two cannot be confused.
    const EdgeProperties p = g.edge_property_list(e);
    return p.empty() ? -1 : p[0].second.as_int64();
  }

  std::string dir_;
};

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

TEST_F(DiskCompactTest, RenumbersDenselyAndMovesPropertiesAlong) {
  // Properties are keyed by edge index. The 5 given to finish matches the five endpoint records,
  // the vacant one included.
  EdgePropertyStoreWriter w(dir_);
  w.append(1, EdgeProperties{{kCompactWeight, Value::int64(1)}});
  w.append(2, EdgeProperties{{kCompactWeight, Value::int64(2)}});
  auto g = DiskGraph::from_sections(sections(), w.finish(5));
  // Removed edges alone are no reason to rebuild: the vacant entries stay.
  ASSERT_TRUE(g->remove_edge(0).has_value());
  EXPECT_FALSE(g->compact().has_value());
  // Removed edge 0 and vacant edge 3 still take up indices.
  EXPECT_EQ(g->next_edge_index(), 5u);

  const std::uint32_t fresh = g->add_node(NodeData::columnar(kCompactPerson, 2));
  const std::uint32_t late = g->add_node(NodeData::columnar(kCompactPerson, 4));
  const std::uint32_t e5 = g->add_edge(late, 0, EdgeData(kCompactKnows, EdgeProperties{{kCompactWeight, Value::int64(5)}}));
  g->add_edge(fresh, late, EdgeData(kCompactLikes));
  g->remove_edge(2);  // a persisted record with properties: they must not land elsewhere
  // Edge 1 was persisted with weight 1. It becomes edge 0, and the 10 must show up there.
  g->edge_data_mut(1)->properties[0].second = Value::int64(10);  // pending write folded in
  EXPECT_EQ(e5, 5u);

  ::setenv("TOVLEX_BUILD_DEBUG", "1", 1);
  ::testing::internal::CaptureStderr();
  auto result = g->compact();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TOVLEX_BUILD_DEBUG");
  // Asserted only after the capture has ended and the variable is unset, because a failing ASSERT
  // leaves the test at once.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->first, 2u);
  // Indexed by old edge index, with kNoIndex for an edge that is gone. Survivors 1, 4, 5 and 6
  // keep their relative order and become 0, 1, 2 and 3.
  EXPECT_EQ(result->second,
            (std::vector<std::uint32_t>{kNoIndex, 0, kNoIndex, kNoIndex, 1, 2, 3}));
  // The elapsed time varies, so the text before and after it is matched separately. The four
  // source entries are KNOWS from nodes 3 and late, and LIKES from nodes 0 and fresh.
  EXPECT_EQ(log.rfind("Compacting: 2 CSR edges + 2 overflow edges\n"
                      "    Built conn-type inverted index: 2 types, 4 source entries (",
                      0),
            0u)
      << log;
  // Seven old indices less four live edges gives 3, so the vacant entry counts as removed too.
  EXPECT_TRUE(log.ends_with("s)\nCompaction done: 4 live edges (removed 3 tombstoned)\n")) << log;

  EXPECT_EQ(g->edge_count(), 4u);
  EXPECT_EQ(g->next_edge_index(), 4u);
  EXPECT_EQ(g->node_count(), 5u);
  // Appended slots move into the slot section at their own indices; free slot 2 stays free.
  EXPECT_EQ(g->node_slot_capacity(), 6u);
  EXPECT_EQ(g->sections().endpoints.len(), 4u);
  EXPECT_EQ(g->sections().node_slots.len(), 6u);
  EXPECT_FALSE(g->node_slot(2).live());
  EXPECT_EQ(g->node_slot(late).row, 4u);
  EXPECT_EQ(g->node_slot(fresh).row, 2u);

  EXPECT_EQ(walk(*g, 0, Direction::Outgoing), (Pairs{{0, 3}}));
  EXPECT_EQ(walk(*g, 0, Direction::Incoming), (Pairs{{2, late}}));
  EXPECT_EQ(walk(*g, 3, Direction::Incoming), (Pairs{{0, 0}, {1, 3}}));
  EXPECT_EQ(walk(*g, late, Direction::Incoming), (Pairs{{3, fresh}}));
  EXPECT_EQ(weight(*g, 0), 10);
  // Old edge 4 had no properties. A weight here would mean that those of a removed edge had slid
  // onto it.
  EXPECT_EQ(weight(*g, 1), -1);
  EXPECT_EQ(weight(*g, 2), 5);
  EXPECT_EQ(weight(*g, 3), -1);
  EXPECT_FALSE(g->compact().has_value());

  // Later changes take the next indices and can be compacted again.
  const std::uint32_t e4 = g->add_edge(1, 0, EdgeData(kCompactKnows));
  EXPECT_EQ(e4, 4u);
  ASSERT_TRUE(g->compact().has_value());
  // No index was vacated since the last compaction, so the new edge keeps index 4.
  EXPECT_EQ(walk(*g, 1, Direction::Outgoing), (Pairs{{4, 0}}));
  EXPECT_EQ(weight(*g, 2), 5);
}

TEST_F(DiskCompactTest, CompactingAwayEveryEdgeLeavesNoOldEdgeBehind) {
  auto g = DiskGraph::from_sections(sections(), nullptr);
  g->add_edge(1, 0, EdgeData(kCompactLikes));
  // The range takes in vacant edge 3 and added edge 5 as well.
  for (std::uint32_t e = 0; e < g->next_edge_index(); ++e) g->remove_edge(e);
  auto result = g->compact();
  ASSERT_TRUE(result.has_value());
  // The added edge is counted although it was removed before the compaction.
  EXPECT_EQ(result->first, 1u);
  EXPECT_EQ(g->edge_count(), 0u);
  EXPECT_EQ(g->next_edge_index(), 0u);
  EXPECT_EQ(g->sections().endpoints.len(), 0u);
  for (std::uint32_t n = 0; n < 4; ++n) {
    EXPECT_TRUE(walk(*g, n, Direction::Outgoing).empty()) << n;
    EXPECT_TRUE(walk(*g, n, Direction::Incoming).empty()) << n;
  }
  // Index 0 is free again and names only the new edge.
  const std::uint32_t e = g->add_edge(3, 1, EdgeData(kCompactKnows));
  EXPECT_EQ(e, 0u);
  // Old edge 0 ran from node 0 to node 1. A leftover adjacency entry would surface here, now that
  // index 0 is live again.
  EXPECT_EQ(walk(*g, 0, Direction::Outgoing), Pairs{});
  EXPECT_EQ(walk(*g, 3, Direction::Outgoing), (Pairs{{0, 1}}));
  EXPECT_EQ(g->edge_endpoint(0).connection_type, kCompactKnows);
  EXPECT_EQ(g->edge_count(), 1u);
}

TEST_F(DiskCompactTest, NewSectionsGoToFreshFilesAndCopiesKeepTheirOwn) {
  MemoryGraph m;
  for (std::uint32_t k = 0; k < 3; ++k) m.add_node(NodeData::columnar(kCompactPerson, k));
  m.add_edge(0, 1, EdgeData(kCompactKnows, EdgeProperties{{kCompactWeight, Value::int64(1)}}));
  m.add_edge(1, 2, EdgeData(kCompactKnows));
  auto g = DiskGraph::bootstrap_csr(m, dir_);
  g->ensure_working_dir();
  g->add_edge(2, 0, EdgeData(kCompactLikes, EdgeProperties{{kCompactWeight, Value::int64(3)}}));
  g->remove_edge(0);
  // Cloned after the changes but before the compaction, so it holds edges 1 and 2 under their old
  // numbers.
  auto copy = g->clone();
  const std::string old_data = g->data_dir();
  ASSERT_TRUE(g->compact().has_value());
  ASSERT_TRUE(g->working_dir());
  EXPECT_NE(g->data_dir(), old_data);
  EXPECT_EQ(fs::path(g->data_dir()).parent_path(), fs::path(g->working_dir()->root));
  EXPECT_TRUE(fs::exists(fs::path(g->data_dir()) / kDiskEdgeEndpointsFile));
  EXPECT_TRUE(g->mode_info().first);
  // With edge 0 gone, old edges 1 and 2 become 0 and 1, so the edge of weight 3 is now edge 1.
  EXPECT_EQ(walk(*g, 2, Direction::Outgoing), (Pairs{{1, 0}}));
  EXPECT_EQ(weight(*g, 1), 3);
  // The copy still reads the old numbering from the old files.
  EXPECT_EQ(copy->next_edge_index(), 3u);
  EXPECT_EQ(walk(*copy, 2, Direction::Outgoing), (Pairs{{2, 0}}));
  EXPECT_EQ(weight(*copy, 2), 3);
  // A second compaction never rewrites the files the first one mapped.
  const std::string first = g->data_dir();
  g->add_edge(0, 2, EdgeData(kCompactKnows));
  ASSERT_TRUE(g->compact().has_value());
  EXPECT_NE(g->data_dir(), first);
  // The first 2 is the edge index, behind survivors 0 and 1; the second is the target node.
  EXPECT_EQ(walk(*g, 0, Direction::Outgoing), (Pairs{{2, 2}}));
}

}  // namespace disk_compact_test
}  // namespace tovlex
