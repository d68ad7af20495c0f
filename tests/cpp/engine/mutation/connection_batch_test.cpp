/*
 * Exercises the batch that collects relationship writes and applies them to the graph in flushes.
 * Writes are staged one at a time, a flush may happen during staging when the load is large, and
 * finish applies the rest and returns the totals. The tests compare those totals with the
 * relationships read back from the backend, for each conflict mode, for pairs repeated within a
 * flush or across flushes, and with the lookup of stored relationships on and off. They also cover
 * sums, the recorded property types and automatic stamps.
 */
#include "engine/mutation/connection_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "../graph/dir_graph/dir_graph_fixture.h"

namespace tovlex {
namespace {

constexpr std::string_view kType = "KNOWS";

// A graph with three nodes and helpers to build and read relationships. Members are initialised in
// declaration order, so g must stay ahead of the nodes that are added to it.
struct EdgeGraph {
  DirGraph g;
  std::uint32_t a = testing::add_node(g, "P", Value::int64(1));
  std::uint32_t b = testing::add_node(g, "P", Value::int64(2));
  std::uint32_t c = testing::add_node(g, "P", Value::int64(3));

  // Names are interned in this graph's own interner, which edges() later uses to turn the keys
  // back into names.
  EdgeProperties props(std::vector<std::pair<std::string, Value>> in) {
    EdgeProperties out;
    for (auto& [k, v] : in) out.emplace_back(g.interner.intern(k), std::move(v));
    return out;
  }
  // Writes straight to the backend, bypassing the batch, to set up what was stored before a load.
  std::uint32_t add_edge(std::uint32_t s, std::uint32_t t,
                         std::vector<std::pair<std::string, Value>> p) {
    return g.backend.add_edge(s, t, EdgeData(g.interner.intern(kType), props(std::move(p))));
  }
  // The properties of every relationship of the type from s to t, by name.
  std::vector<std::map<std::string, Value>> edges(std::uint32_t s, std::uint32_t t) const {
    std::vector<std::map<std::string, Value>> out;
    EdgeCursor cursor = g.backend.edges_directed(s, Direction::Outgoing);
    while (auto e = cursor.next()) {
      // The cursor yields all outgoing relationships of s, whatever their target or type, so both
      // are filtered here.
      if (e->target != t || e->connection_type != InternedKey::from_name(kType)) continue;
      std::map<std::string, Value> m;
      for (const auto& [k, v] : g.backend.edge_record(e->edge)->properties)
        m.emplace(g.interner.resolve(k), v);
      out.push_back(std::move(m));
    }
    return out;
  }
};

TEST(ConnectionWriteBatch, ConflictModesAgainstAStoredRelationship) {
  struct Case {
    ConflictHandling mode;
    std::uint64_t merged;
    std::map<std::string, Value> want;
  };
  // The stored side has w = 2 and s = "a", the incoming one w = 3, s = "b" and n = 1. Sum gives w
  // = 5 but takes "b", as strings do not add. Preserve keeps 2 and "a" yet still gains n, which
  // was absent. Skip changes nothing and counts no merge.
  const Case cases[] = {
      {ConflictHandling::Update, 1,
       {{"w", Value::int64(3)}, {"s", Value::string("b")}, {"n", Value::int64(1)}}},
      {ConflictHandling::Preserve, 1,
       {{"w", Value::int64(2)}, {"s", Value::string("a")}, {"n", Value::int64(1)}}},
      {ConflictHandling::Sum, 1,
       {{"w", Value::int64(5)}, {"s", Value::string("b")}, {"n", Value::int64(1)}}},
      {ConflictHandling::Replace, 1,
       {{"w", Value::int64(3)}, {"s", Value::string("b")}, {"n", Value::int64(1)}}},
      {ConflictHandling::Skip, 0,
       {{"w", Value::int64(2)}, {"s", Value::string("a")}, {"old", Value::boolean(true)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    EdgeGraph f;
    f.add_edge(f.a, f.b,
               {{"w", Value::int64(2)}, {"s", Value::string("a")},
                {"old", Value::boolean(c.mode == ConflictHandling::Skip ||
                                       c.mode == ConflictHandling::Replace)}});
    ConnectionWriteBatch b(1);
    b.conflict_mode = c.mode;
    b.stage(f.a, f.b,
            f.props({{"w", Value::int64(3)}, {"s", Value::string("b")}, {"n", Value::int64(1)}}),
            f.g, kType);
    if (c.mode == ConflictHandling::Skip) {
      EXPECT_EQ(b.pending_count(), 0u) << "dropped at staging";
    }
    // finish is called on an rvalue and uses up the batch, so anything to be read from the batch
    // itself has to be read before.
    ConnectionBatchTotals t = std::move(b).finish(f.g, kType);
    EXPECT_EQ(t.created, 0u);
    EXPECT_EQ(t.merged, c.merged);
    auto got = f.edges(f.a, f.b);
    ASSERT_EQ(got.size(), 1u) << "never a second relationship for the pair";
    // These modes merge into the stored properties, so old survives and is removed before
    // comparing. For Replace it is left in, so that the comparison fails if the stored property
    // was not dropped.
    if (c.mode == ConflictHandling::Update || c.mode == ConflictHandling::Preserve ||
        c.mode == ConflictHandling::Sum)
      got[0].erase("old");
    EXPECT_EQ(got[0], c.want);
  }
}

TEST(ConnectionWriteBatch, SumArithmetic) {
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Value stored, incoming, want;
  };
  // Results are compared as values of a given type: 2 + 3 stays an Int64, while one Float64
  // operand makes the sum a Float64. If the two are not both numbers, the incoming value is taken.
  const Case cases[] = {
      {Value::int64(2), Value::int64(3), Value::int64(5)},
      {Value::int64(2), Value::float64(0.5), Value::float64(2.5)},
      {Value::float64(1.5), Value::int64(1), Value::float64(2.5)},
      {Value::string("x"), Value::string("y"), Value::string("y")},
      {Value::int64(1), Value::string("y"), Value::string("y")},
      {Value::int64(-4), Value::int64(-6), Value::int64(-10)},
      // Past the Int64 range the sum keeps its magnitude instead of wrapping negative.
      {Value::int64(kMax), Value::int64(1), Value::float64(static_cast<double>(kMax) + 1.0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sum_property_values(c.stored, c.incoming), c.want)
        << c.stored.type_name() << "+" << c.incoming.type_name();
  }
}

TEST(ConnectionWriteBatch, RepeatedPairInOneLoadMergesIntoTheFirstWrite) {
  // Skipping the check only turns off the search for relationships stored before the load. The
  // batch still has to recognise a pair it has staged itself, so both settings must give one
  // creation and one merge.
  for (bool skip_check : {false, true}) {
    SCOPED_TRACE(skip_check);
    EdgeGraph f;
    ConnectionWriteBatch b(2);
    b.skip_existing_check = skip_check;
    b.stage(f.a, f.c, f.props({{"w", Value::int64(1)}}), f.g, kType);
    b.stage(f.a, f.c, f.props({{"w", Value::int64(2)}, {"x", Value::null()}}), f.g, kType);
    ConnectionBatchTotals t = std::move(b).finish(f.g, kType);
    EXPECT_EQ(t.created, 1u);
    EXPECT_EQ(t.merged, 1u);
    auto got = f.edges(f.a, f.c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("w"), Value::int64(2));
  }
}

TEST(ConnectionWriteBatch, PairSplitAcrossFlushesStillMergesWithoutStoredLookup) {
  // The pair's two writes land on both sides of a flush boundary; a relationship stored before
  // the load is not merged into (the caller said the edges are new).
  EdgeGraph f;
  f.add_edge(f.b, f.c, {{"w", Value::int64(-1)}});
  ConnectionWriteBatch b(1001);
  b.skip_existing_check = true;
  // 999 writes alternate between a->b and a->c, one short of the flush threshold; the b->c write
  // after the loop is the thousandth and triggers the flush.
  for (int i = 0; i < 999; ++i)
    b.stage(f.a, i % 2 == 0 ? f.b : f.c, f.props({{"w", Value::int64(i)}}), f.g, kType);
  b.stage(f.b, f.c, f.props({{"w", Value::int64(1000)}}), f.g, kType);
  EXPECT_EQ(b.flush_count(), 1u);
  // Staged after the flush, so the batch must remember the b->c relationship it has already
  // written and merge into that one.
  b.stage(f.b, f.c, f.props({{"w", Value::int64(1001)}}), f.g, kType);
  ConnectionBatchTotals t = std::move(b).finish(f.g, kType);
  // The load has three distinct pairs, a->b, a->c and b->c, so 1001 writes make 3 creations and
  // 998 merges.
  EXPECT_EQ(t.created, 3u);
  EXPECT_EQ(t.merged, 998u);
  auto got = f.edges(f.b, f.c);
  // One is the relationship stored beforehand, still at -1; the other is the one the load created,
  // updated from 1000 to 1001.
  ASSERT_EQ(got.size(), 2u);
  std::vector<Value> weights{got[0].at("w"), got[1].at("w")};
  // Sorted so that the check does not depend on the order in which the cursor returns them.
  std::sort(weights.begin(), weights.end(),
            [](const Value& x, const Value& y) { return x.as_int64() < y.as_int64(); });
  EXPECT_EQ(weights, (std::vector<Value>{Value::int64(-1), Value::int64(1001)}));
}

TEST(ConnectionWriteBatch, ReplacedRelationshipSplitAcrossFlushesIsReplacedAgain) {
  EdgeGraph f;
  ConnectionWriteBatch b(2001);
  b.skip_existing_check = true;
  b.conflict_mode = ConflictHandling::Replace;
  // 2001 writes to one pair span two full flushes and a last write left for finish. Each flush has
  // to find the relationship as the previous one left it; otherwise a second one would appear or
  // an old weight would remain.
  for (int i = 0; i < 2001; ++i)
    b.stage(f.a, f.b, f.props({{"w", Value::int64(i)}}), f.g, kType);
  ConnectionBatchTotals t = std::move(b).finish(f.g, kType);
  EXPECT_EQ(t.created, 1u);
  EXPECT_EQ(t.merged, 2000u);
  auto got = f.edges(f.a, f.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].at("w"), Value::int64(2000));
}

// With the check off the caller vouches that the pairs are new. If that is untrue, as here, the
// stored relationship is not found and the pair ends up with two.
TEST(ConnectionWriteBatch, SkippingTheStoredLookupAddsASecondRelationship) {
  EdgeGraph f;
  f.add_edge(f.a, f.b, {{"w", Value::int64(1)}});
  ConnectionWriteBatch b(1);
  b.skip_existing_check = true;
  b.stage(f.a, f.b, f.props({{"w", Value::int64(9)}}), f.g, kType);
  ConnectionBatchTotals t = std::move(b).finish(f.g, kType);
  EXPECT_EQ(t.created, 1u);
  EXPECT_EQ(f.edges(f.a, f.b).size(), 2u);
}

TEST(ConnectionWriteBatch, LargeLoadsFlushEveryThousandStagedWrites) {
  EdgeGraph f;
  ConnectionWriteBatch b(2500);
  EXPECT_EQ(b.size_class(), 2);
  EXPECT_EQ(b.threshold(), 1000u);
  // Flushes fall at 1000 and 2000 writes, leaving 500 pending, and finish performs the third. All
  // writes share one pair and one property name, hence 1 creation, 2499 merges and a single
  // tracked key.
  for (int i = 0; i < 2500; ++i)
    b.stage(f.a, f.b, f.props({{"i", Value::int64(i)}}), f.g, kType);
  EXPECT_EQ(b.flush_count(), 2u);
  EXPECT_EQ(b.pending_count(), 500u);
  ConnectionBatchTotals t = std::move(b).finish(f.g, kType);
  EXPECT_EQ(t.flush_count, 3u);
  EXPECT_EQ(t.created, 1u);
  EXPECT_EQ(t.merged, 2499u);
  EXPECT_EQ(t.keys_tracked, 1u);

  // The expected size given to the constructor picks the size class. At 99 the writes wait for
  // finish, which then makes the only flush.
  ConnectionWriteBatch small(99);
  EXPECT_EQ(small.size_class(), 0);
  small.stage(f.a, f.c, {}, f.g, kType);
  EXPECT_TRUE(f.edges(f.a, f.c).empty()) << "small loads write nothing before finish";
  EXPECT_EQ(std::move(small).finish(f.g, kType).flush_count, 1u);
}

TEST(ConnectionWriteBatch, PropertyTypesComeFromTheFirstNonNullValue) {
  EdgeGraph f;
  ConnectionWriteBatch b(3);
  b.stage(f.a, f.b, f.props({{"w", Value::null()}, {"only_null", Value::null()}}), f.g, kType);
  b.stage(f.a, f.c, f.props({{"w", Value::float64(1.5)}}), f.g, kType);
  b.stage(f.b, f.c, f.props({{"w", Value::int64(1)}, {"s", Value::string("x")}}), f.g, kType);
  // w starts out Null, takes Float64 from 1.5 and keeps it when an Int64 follows. A property that
  // only ever held Null is still listed, as Unknown, and counts among the three tracked keys.
  EXPECT_EQ(b.property_types(f.g), (std::map<std::string, std::string>{
                                       {"only_null", "Unknown"}, {"s", "String"}, {"w", "Float64"}}));
  EXPECT_EQ(std::move(b).finish(f.g, kType).keys_tracked, 3u);
}

TEST(ConnectionWriteBatch, SchemaWithAutoTimestampStampsEveryWrite) {
  EdgeGraph f;
  // The schema is optional and must be created before its connection settings can be reached.
  f.g.schema_definition.emplace();
  f.g.schema_definition->connection_schemas[std::string(kType)].auto_timestamp = true;
  f.g.modified_by = "loader";
  ConnectionWriteBatch b(1);
  b.stage(f.a, f.b, f.props({{"modified_by", Value::string("row")}}), f.g, kType);
  std::move(b).finish(f.g, kType);
  auto got = f.edges(f.a, f.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].at("updated_at").is_timestamp());
  // The graph's value wins over the "row" that the row itself supplied. No git_sha was set on this
  // graph, so that stamp is left out rather than written empty.
  EXPECT_EQ(got[0].at("modified_by"), Value::string("loader"));
  EXPECT_EQ(got[0].count("git_sha"), 0u);
}

}  // namespace
}  // namespace tovlex
