#include "engine/mutation/wal_replay/replay_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex::wal_replay {
namespace {

WalRecord upsert(std::int64_t id) {
  return wal::NodeUpsert{"P", Value::int64(id), Value::string("t"), {}};
}
WalRecord remove(std::int64_t id) { return wal::NodeDelete{"P", Value::int64(id)}; }
WalRecord recreate(std::int64_t id) {
  return wal::NodeState{"P", Value::int64(id), Value::null(), {}, {"L"}, true};
}
WalRelationshipIdentity rel_ab() {
  return {"K", "P", Value::int64(1), "P", Value::int64(2)};
}
WalRecord edge(std::int64_t w) {
  return wal::EdgeUpsert{rel_ab(), {{"w", Value::int64(w)}}};
}
WalRecord edge_delete() { return wal::EdgeDelete{rel_ab()}; }
WalRecord group() { return wal::EdgeGroup{rel_ab(), {{}, {}}}; }

TEST(ReplayPlanTest, NodeFoldsKeepGenerationsAndStickyFlags) {
  struct Case {
    const char* name;
    std::vector<WalRecord> records;
    bool image;
    bool deleted;
    bool replaced;
    std::uint64_t generation;
  };
  const Case cases[] = {
      {"upsert then delete", {upsert(1), remove(1)}, false, true, true, 1},
      {"delete then upsert", {remove(1), upsert(1)}, true, false, true, 1},
      {"recreated twice", {recreate(1), recreate(1)}, true, false, true, 2},
      {"labels then delete", {wal::NodeLabels{"P", Value::int64(1), {"A"}}, remove(1)}, false,
       true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayPlan plan;
    for (const WalRecord& r : c.records) plan.observe(r);
    ASSERT_EQ(plan.nodes.size(), 1u);
    const NodeEntry& n = plan.nodes[0];
    EXPECT_EQ(n.image.has_value(), c.image);
    EXPECT_EQ(n.deleted, c.deleted);
    EXPECT_EQ(n.replaced, c.replaced);
    EXPECT_EQ(n.generation, c.generation);
    if (c.deleted) EXPECT_FALSE(n.labels.has_value());
  }
}

TEST(ReplayPlanTest, EdgesRememberTheIncarnationOfTheirEndpoints) {
  struct Case {
    const char* name;
    std::vector<WalRecord> records;
    bool current;
    bool removal_seen;
    bool properties;
  };
  const Case cases[] = {
      {"edge alone", {edge(1)}, true, false, true},
      {"edge before its source was replaced", {edge(1), remove(1), upsert(1)}, false, false, true},
      {"edge after the source was replaced", {remove(1), upsert(1), edge(1)}, true, false, true},
      {"delete then upsert", {edge_delete(), edge(2)}, true, true, true},
      {"group then upsert", {group(), edge(2)}, true, true, true},
      {"endpoint deleted last", {edge(1), remove(2)}, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayPlan plan;
    for (const WalRecord& r : c.records) plan.observe(r);
    ASSERT_EQ(plan.edges.size(), 1u);
    const EdgeEntry& e = plan.edges[0];
    EXPECT_EQ(plan.edge_endpoints_current(e, e.source_generation, e.target_generation),
              c.current);
    EXPECT_EQ(e.removal_seen, c.removal_seen);
    EXPECT_EQ(e.properties.has_value(), c.properties);
    EXPECT_FALSE(e.parallel_edges.has_value());
  }
}

TEST(ReplayPlanTest, IdentitiesFoldByValueEquality) {
  ReplayPlan plan;
  plan.observe(upsert(5));
  plan.observe(wal::NodeUpsert{"P", Value::int64(5), Value::string("again"), {}});
  plan.observe(wal::NodeUpsert{"P", Value::float64(5.0), Value::null(), {}});
  plan.observe(wal::NodeUpsert{"Q", Value::int64(5), Value::null(), {}});
  ASSERT_EQ(plan.nodes.size(), 3u);
  EXPECT_EQ(plan.nodes[0].image->title, Value::string("again"));
}

}  // namespace
}  // namespace tovlex::wal_replay
