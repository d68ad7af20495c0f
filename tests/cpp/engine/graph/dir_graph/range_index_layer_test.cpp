/*
 * Exercises RangeIndexLayer, an ordered map from Value to node lists, kept as a stack of levels
 * that copies of a layer can share. The tests write through entry_mut, get_mut and remove, copy
 * the layer so that later writes go to a new level, and read back through walk and walk_keys,
 * which gather a range walk into vectors. Fixed cases cover key order, bounds, tombstones,
 * flatten, compact and the limit on stacked levels. The last test runs random operations beside a
 * std::map with the same ordering and compares random range walks.
 */
#include "engine/graph/dir_graph/range_index_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/layer_model.h"

namespace tovlex {
namespace range_index_layer_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Value i(std::int64_t v) { return Value::int64(v); }
Value f(double v) { return Value::float64(v); }
Value s(const std::string& v) { return Value::string(v); }

using Walk = std::vector<std::pair<Value, NodeIndexList>>;

// Copies each key with its node list in the order visited, so a single comparison covers order,
// keys and lists. With both bounds left out it walks the whole layer.
Walk walk(const RangeIndexLayer& l, const RangeBound& lo = RangeBound::unbounded(),
          const RangeBound& hi = RangeBound::unbounded()) {
  Walk out;
  l.for_each_in_range(lo, hi, [&](const Value& k, const NodeIndexList& n) { out.emplace_back(k, n); });
  return out;
}

std::vector<Value> walk_keys(const RangeIndexLayer& l, const RangeBound& lo = RangeBound::unbounded(),
                             const RangeBound& hi = RangeBound::unbounded()) {
  std::vector<Value> out;
  for (auto& [k, n] : walk(l, lo, hi)) out.push_back(k);
  return out;
}

std::vector<Value> ints(std::initializer_list<std::int64_t> xs) {
  std::vector<Value> out;
  for (auto x : xs) out.push_back(i(x));
  return out;
}

TEST(RangeIndexLayer, WalksKeysInStorageOrderWithNumbersOfEachVariantApart) {
  RangeIndexLayer l;
  const std::vector<Value> inserted = {f(3.0), s("a"), f(kNaN), i(3), f(kInf), i(-5),
                                       f(-kInf), Value::null(), Value::boolean(false)};
  // The position in the list becomes the node index: Float64 3.0 gets {0} and Int64 3 gets {3}, so
  // a mix-up of the two keys would show in their lists.
  for (std::size_t k = 0; k < inserted.size(); ++k) {
    l.entry_mut(inserted[k]).push_back(static_cast<std::uint32_t>(k));
  }
  EXPECT_EQ(l.len(), 9u) << "Int64 3 and Float64 3.0 are two keys";
  EXPECT_EQ(*l.get(i(3)), (NodeIndexList{3}));
  EXPECT_EQ(*l.get(f(3.0)), (NodeIndexList{0}));
  EXPECT_EQ(*l.get(f(kNaN)), (NodeIndexList{2})) << "NaN finds NaN";
  // Variants come in blocks: null, boolean, Int64, Float64, string, with NaN above infinity among
  // the Float64 keys. The comparison also relies on Value equality holding for NaN, unlike == on
  // plain doubles.
  const std::vector<Value> expected = {Value::null(), Value::boolean(false), i(-5), i(3),
                                       f(-kInf), f(3.0), f(kInf), f(kNaN), s("a")};
  EXPECT_EQ(walk_keys(l), expected);
}

// Ten keys 0..9 with node k under key k, either in one level or spread over three levels with
// tombstones and rewritten keys in between.
RangeIndexLayer ten_keys(bool layered, std::vector<RangeIndexLayer>& keep) {
  RangeIndexLayer l;
  for (int k = 0; k < 10; ++k) {
    // In the layered shape key 5 first gets the wrong node 99, so an old list showing through the
    // later tombstone would be noticed.
    l.entry_mut(i(k)).push_back(k == 5 && layered ? 99 : static_cast<std::uint32_t>(k));
  }
  if (!layered) return l;
  l.entry_mut(i(42)).push_back(42);
  // The copy in keep shares the level just written, so the writes after it have to open a new one.
  // Two such copies lead to the three levels checked at the end.
  keep.push_back(l);
  l.remove(i(5));
  l.entry_mut(i(5)).push_back(5);  // starts empty above its tombstone
  l.remove(i(7));
  l.entry_mut(i(4));  // copied up unchanged
  keep.push_back(l);
  // The bottom level holds {7} and the middle one a tombstone, so this list starts empty again and
  // ends as {7}, not {7, 7}.
  l.entry_mut(i(7)).push_back(7);
  // Key 42 was written in the bottom level and is hidden from the top one, so an unbounded walk
  // must still end at 9.
  l.remove(i(42));
  EXPECT_EQ(l.level_count(), 3u);
  return l;
}

TEST(RangeIndexLayer, RangeWalkHonoursBoundsOverOneOrManyLevels) {
  using B = RangeBound;
  struct Case {
    const char* what;
    RangeBound lo, hi;
    std::vector<Value> keys;
  };
  // Float64 keys sort after Int64 keys whatever their numbers. A lower end of 2.5 therefore leaves
  // out even 3 to 9, while an upper end of -1.0 admits each Int64 above 8, here just 9. Crossed
  // ends give an empty walk, not an error.
  const Case cases[] = {
      {"closed", B::included(i(2)), B::included(i(5)), ints({2, 3, 4, 5})},
      {"open", B::excluded(i(2)), B::excluded(i(5)), ints({3, 4})},
      {"no lower end", B::unbounded(), B::excluded(i(3)), ints({0, 1, 2})},
      {"no upper end", B::included(i(7)), B::unbounded(), ints({7, 8, 9})},
      {"everything", B::unbounded(), B::unbounded(), ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"one point", B::included(i(4)), B::included(i(4)), ints({4})},
      {"empty point", B::excluded(i(4)), B::excluded(i(4)), {}},
      {"crossed", B::included(i(5)), B::included(i(2)), {}},
      {"bounds on absent keys", B::included(i(-3)), B::excluded(i(20)), ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},
      {"Float64 lower end is above every Int64", B::included(f(2.5)), B::unbounded(), {}},
      {"Float64 upper end is above every Int64", B::excluded(i(8)), B::included(f(-1.0)), ints({9})},
  };
  for (bool layered : {false, true}) {
    std::vector<RangeIndexLayer> keep;
    RangeIndexLayer l = ten_keys(layered, keep);
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.what << (layered ? " (layered)" : " (flat)"));
      Walk got = walk(l, c.lo, c.hi);
      std::vector<Value> keys;
      for (auto& [k, n] : got) {
        keys.push_back(k);
        // Node and key are the same number in both shapes, so this also catches a leftover 99 or a
        // doubled entry.
        EXPECT_EQ(n, NodeIndexList{static_cast<std::uint32_t>(k.as_int64())});
      }
      EXPECT_EQ(keys, c.keys);
    }
  }
}

TEST(RangeIndexLayer, WalkSkipsKeysRemovedAboveSharedLevels) {
  RangeIndexLayer l;
  for (int k = 0; k < 5; ++k) l.entry_mut(i(k)).push_back(static_cast<std::uint32_t>(k));
  // Sharing starts here: the removal below must leave a tombstone in a second level, because
  // taking the key out of the shared one would change snap.
  RangeIndexLayer snap = l;
  auto removed = l.remove(i(2));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, NodeIndexList{2});
  // The list of key 3 still sits in the shared level, so it has to be copied up before it is
  // handed out for writing. Otherwise the 30 would appear in snap as well.
  l.get_mut(i(3))->push_back(30);
  ASSERT_EQ(l.level_count(), 2u);
  ASSERT_NE(l.levels()[0]->find(i(2)), nullptr) << "the older level still holds the key";

  EXPECT_EQ(walk_keys(l, RangeBound::included(i(1)), RangeBound::included(i(3))), ints({1, 3}));
  EXPECT_EQ(walk(l, RangeBound::included(i(3)), RangeBound::included(i(3)))[0].second,
            (NodeIndexList{3, 30}));
  EXPECT_EQ(walk_keys(snap, RangeBound::included(i(1)), RangeBound::included(i(3))),
            ints({1, 2, 3}));
  EXPECT_EQ(walk(snap, RangeBound::included(i(3)), RangeBound::included(i(3)))[0].second,
            NodeIndexList{3});
}

TEST(RangeIndexLayer, FlattenOfSharedLevelsLeavesEveryOtherCopyIntact) {
  RangeIndexLayer l;
  l.entry_mut(i(1)).push_back(1);
  l.entry_mut(i(2)).push_back(2);
  RangeIndexLayer s1 = l;
  l.remove(i(1));
  l.entry_mut(i(3)).push_back(3);
  RangeIndexLayer s2 = l;  // now every level of l is shared
  ASSERT_EQ(l.level_count(), 2u);

  // No level belongs to l alone at this point, so the merged result must go into a new level
  // instead of one the copies still read.
  l.flatten();
  ASSERT_EQ(l.level_count(), 1u);
  EXPECT_TRUE(l.is_flat());
  // Keys 2 and 3 remain. Key 1 goes together with its tombstone, since no level is left below for
  // the tombstone to hide.
  EXPECT_EQ(l.levels()[0]->size(), 2u) << "no tombstone kept";
  EXPECT_EQ(walk_keys(l), ints({2, 3}));
  EXPECT_EQ(s1.level_count(), 1u);
  EXPECT_EQ(s2.level_count(), 2u);
  EXPECT_EQ(walk_keys(s1), ints({1, 2}));
  EXPECT_EQ(walk_keys(s2), ints({2, 3}));
  // Both copies still point at the very same bottom level, so flatten neither changed nor replaced
  // it for them.
  EXPECT_TRUE(Arc<RangeIndexLevel>::ptr_eq(s1.levels()[0], s2.levels()[0]));

  // Writing into the flattened level reaches neither copy.
  l.entry_mut(i(2)).push_back(20);
  EXPECT_EQ(walk(s2, RangeBound::included(i(2)), RangeBound::included(i(2)))[0].second,
            NodeIndexList{2});
}

TEST(RangeIndexLayer, StackBoundAndCompactFollowTheHashLayer) {
  RangeIndexLayer l;
  std::vector<RangeIndexLayer> snaps;
  for (int cycle = 1; cycle <= 32; ++cycle) {
    // Copying before each write keeps the existing levels shared, so the writes pile up one level
    // at a time until the stack holds 32.
    snaps.push_back(l);
    l.entry_mut(i(cycle)).push_back(static_cast<std::uint32_t>(cycle));
  }
  ASSERT_EQ(l.level_count(), 32u);
  snaps.push_back(l);
  // All 32 levels are shared, so this removal would need one more. The stack is merged into a
  // single level instead, with 32 - 1 = 31 keys, while the last snapshot keeps its 32 levels and
  // key 1.
  l.remove(i(1));
  EXPECT_EQ(l.level_count(), 1u);
  EXPECT_EQ(l.len(), 31u);
  EXPECT_EQ(snaps.back().level_count(), 32u);
  EXPECT_EQ(walk_keys(snaps.back(), RangeBound::unbounded(), RangeBound::excluded(i(3))), ints({1, 2}));

  // Dropping the snapshots frees the levels; compact then merges them into one.
  RangeIndexLayer m = snaps[20];
  m.remove(i(5));
  // The merge at the bound already gave l a level of its own, so once the snapshots are gone m is
  // the only holder of the old levels. The compact below depends on that.
  snaps.clear();
  m.compact();
  ASSERT_EQ(m.level_count(), 1u);
  EXPECT_TRUE(m.is_flat());
  // The removal of 5 is carried out by the merge: the single level has no trace of the key left to
  // find.
  EXPECT_EQ(m.levels()[0]->find(i(5)), nullptr);
  EXPECT_EQ(walk_keys(m, RangeBound::included(i(4)), RangeBound::included(i(6))), ints({4, 6}));
}

// ---- model run ---------------------------------------------------------------------------

std::vector<Value> range_universe() {
  std::vector<Value> u = {Value::null(), Value::boolean(false), Value::boolean(true),
                          f(kNaN), f(-kInf), f(kInf), f(2.5), s(""), s("b"), s("ba")};
  for (int k = -3; k <= 8; ++k) {
    u.push_back(i(k));
    // Even numbers enter as Int64 and as Float64, so 2 and 2.0 must stay separate keys throughout
    // the run. A small universe makes the same keys come up again and again, which is what builds
    // tombstones and rewrites.
    if (k % 2 == 0) u.push_back(f(k));
  }
  return u;
}

TEST(RangeIndexLayer, MatchesAPlainMapIncludingRangeWalks) {
  const std::vector<Value> universe = range_universe();
  // A fixed seed of its own makes the bounds repeat from run to run, apart from the seeds that
  // drive the operations.
  std::mt19937_64 bound_rng(7);
  auto random_bound = [&] {
    const Value& v = universe[bound_rng() % universe.size()];
    switch (bound_rng() % 3) {
      case 0: return RangeBound::included(v);
      case 1: return RangeBound::excluded(v);
      default: return RangeBound::unbounded();
    }
  };
  auto check_walks = [&](const RangeIndexLayer& l,
                         const std::map<Value, NodeIndexList, ValueStorageLess>& model) {
    for (int w = 0; w < 3; ++w) {
      RangeBound lo = random_bound(), hi = random_bound();
      Walk expected;
      for (const auto& [k, n] : model) {
        // The expected walk is a plain filter over every key of the model, with no search for a
        // starting point, so it also covers absent, equal and crossed bounds without special
        // cases.
        bool above = lo.kind == RangeBound::Kind::Unbounded ||
                     (lo.kind == RangeBound::Kind::Included ? k.cmp(lo.value) >= 0 : k.cmp(lo.value) > 0);
        if (above && hi.admits_from_above(k)) expected.emplace_back(k, n);
      }
      ASSERT_EQ(walk(l, lo, hi), expected);
    }
  };

  layer_model::Stats total;
  for (std::uint64_t seed = 11; seed <= 14; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    layer_model::Run<RangeIndexLayer, ValueStorageLess> run(seed, universe);
    auto st = run.run(3000, check_walks);
    // An ASSERT inside the check_walks lambda returns from that lambda alone, so the failure is
    // looked for here to avoid starting further seeds.
    if (HasFailure()) return;
    total.max_levels = std::max(total.max_levels, st.max_levels);
    total.flattened_at_bound += st.flattened_at_bound;
    total.tombstoned_reads += st.tombstoned_reads;
  }
  // These totals show that the random runs reached the states that matter: a full stack, a merge
  // at the bound and reads that met a tombstone. Without them a run that stayed on one level could
  // pass.
  EXPECT_EQ(total.max_levels, kMaxIndexLevels);
  EXPECT_GT(total.flattened_at_bound, 0);
  EXPECT_GT(total.tombstoned_reads, 0);
}

}  // namespace
}  // namespace tovlex
