/*
 * Checks a key-to-node-list index stored as a stack of shared levels. Copying a layer shares its
 * levels, and below the level bound a write that finds the top shared pushes a new level for the
 * written key. Lookups take the newest entry; an entry without a list is a tombstone that hides
 * older ones. Small stacks test writes, removals, the bound, flatten and compact, with snapshots
 * held or dropped to decide which levels are shared. Randomized runs then compare both layer types
 * with a plain ordered map.
 */
#include "engine/graph/dir_graph/index_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/datatypes/value_order.h"
#include "engine/graph/dir_graph/layer_model.h"

namespace tovlex {
namespace index_layer_test {

using Layer = IndexLayer<Value>;
using CompositeLayer = IndexLayer<CompositeKey>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Value i(std::int64_t v) { return Value::int64(v); }
Value f(double v) { return Value::float64(v); }
Value s(const std::string& v) { return Value::string(v); }

// The key's list, or {999} standing for "none" so that a missing key never equals a list.
NodeIndexList nodes(const Layer& l, const Value& k) {
  const NodeIndexList* got = l.get(k);
  return got ? *got : NodeIndexList{999};
}

// Looks at a single level and tells a tombstone (entry present, no list) from a key the level does
// not mention. Layer::get returns null for both, so tests that care about the difference must ask
// the level.
bool has_tombstone(const IndexLevel<Value>& level, const Value& k) {
  const IndexEntry* e = level.find(k);
  return e != nullptr && !e->has_value();
}

// A flat layer with a:[1], b:[2], c:[3], d:[].
Layer base_layer() {
  Layer l;
  l.entry_mut(s("a")).push_back(1);
  l.entry_mut(s("b")).push_back(2);
  l.entry_mut(s("c")).push_back(3);
  // entry_mut without a push leaves an empty list, which still counts as a live entry. That is why
  // len() of this layer is 4 and not 3.
  l.entry_mut(s("d"));
  return l;
}

TEST(IndexLayer, EmptyLayerAnswersNothingAndCreatesNoLevel) {
  Layer l;
  EXPECT_EQ(l.get(i(1)), nullptr);
  EXPECT_EQ(l.get_mut(i(1)), nullptr);
  EXPECT_FALSE(l.remove(i(1)).has_value());
  EXPECT_EQ(l.len(), 0u);
  EXPECT_TRUE(l.collect_entries().empty());
  l.flatten();
  l.compact();
  EXPECT_EQ(l.level_count(), 0u);
  // Flat takes more than having no stack: a layer with zero levels is not flat, and neither is one
  // whose single level is shared with a copy.
  EXPECT_FALSE(l.is_flat());
}

TEST(IndexLayer, FirstWriteMakesOneFlatLevelAndLaterWritesStayInIt) {
  Layer l;
  EXPECT_TRUE(l.entry_mut(i(7)).empty());
  EXPECT_EQ(l.level_count(), 1u);
  EXPECT_TRUE(l.is_flat());
  EXPECT_EQ(l.len(), 1u) << "an empty list is a live entry";
  l.entry_mut(i(7)).push_back(4);
  l.entry_mut(i(7)).push_back(4);  // no duplicate test, no sorting
  l.entry_mut(i(7)).push_back(2);
  l.get_mut(i(7))->push_back(9);
  EXPECT_EQ(nodes(l, i(7)), (NodeIndexList{4, 4, 2, 9}));
  auto removed = l.remove(i(7));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, (NodeIndexList{4, 4, 2, 9}));
  EXPECT_EQ(l.level_count(), 1u);
  // With one owned level there is no older list to hide, so the entry can go completely. A
  // tombstone here would stay in the map for nothing.
  EXPECT_EQ(l.levels()[0]->size(), 0u) << "a flat removal erases the key, no tombstone";
}

TEST(IndexLayer, SnapshotNeverSeesLaterWritesAndSharesUnwrittenKeys) {
  Layer l = base_layer();
  Layer snap = l;
  EXPECT_FALSE(l.is_flat());
  EXPECT_TRUE(Arc<IndexLevel<Value>>::ptr_eq(l.levels()[0], snap.levels()[0]));

  // The top is shared with snap, so this write may not touch it. A second level is pushed, the
  // list [1] is copied into it, and 10 is appended to the copy, which leaves snap reading [1].
  l.entry_mut(s("a")).push_back(10);
  ASSERT_EQ(l.level_count(), 2u);
  EXPECT_EQ(l.levels()[1]->size(), 1u) << "only the written key is copied up";
  EXPECT_EQ(nodes(l, s("a")), (NodeIndexList{1, 10}));
  EXPECT_EQ(nodes(snap, s("a")), (NodeIndexList{1}));

  // The top is now the writer's own: further writes go in place, whichever path they take.
  l.get_mut(s("b"))->push_back(20);
  l.entry_mut(s("new")).push_back(30);
  l.entry_mut(s("a")).push_back(11);
  EXPECT_EQ(l.level_count(), 2u);
  EXPECT_EQ(nodes(l, s("a")), (NodeIndexList{1, 10, 11}));
  EXPECT_EQ(nodes(l, s("b")), (NodeIndexList{2, 20}));
  EXPECT_EQ(nodes(l, s("c")), (NodeIndexList{3}));
  // a, b, c, d and new. The keys a and b now sit in both levels, yet each is counted once.
  EXPECT_EQ(l.len(), 5u);
  EXPECT_EQ(snap.len(), 4u);
  EXPECT_EQ(nodes(snap, s("b")), (NodeIndexList{2}));
  EXPECT_EQ(snap.get(s("new")), nullptr);
  EXPECT_EQ(snap.level_count(), 1u);
}

TEST(IndexLayer, LookupsOfDeadKeysChangeNothing) {
  Layer l = base_layer();
  Layer snap1 = l;
  ASSERT_TRUE(l.remove(s("a")).has_value());  // tombstone above the shared level
  Layer snap2 = l;                             // the tombstone's level is now shared too
  ASSERT_EQ(l.level_count(), 2u);
  // Three ways to have no live list: a key hidden by a tombstone, a key that was not stored, and a
  // key of another variant. With the top shared, a careless get_mut or remove would push a level
  // before noticing that there is nothing to change.
  for (const Value& dead : {s("a"), s("zz"), i(1)}) {
    SCOPED_TRACE(dead.to_display_string());
    EXPECT_EQ(l.get(dead), nullptr);
    EXPECT_EQ(l.get_mut(dead), nullptr);
    EXPECT_FALSE(l.remove(dead).has_value());
    EXPECT_EQ(l.level_count(), 2u) << "no level pushed for a key without a live list";
  }
  EXPECT_TRUE(Arc<IndexLevel<Value>>::ptr_eq(l.levels()[1], snap2.levels()[1]));
}

TEST(IndexLayer, RemovalAboveSharedLevelsIsATombstone) {
  Layer l = base_layer();
  Layer snap = l;
  auto removed = l.remove(s("b"));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, (NodeIndexList{2}));
  // The base level still belongs to snap as well, so b cannot be erased there. The removal goes
  // into a new level as a tombstone, and snap keeps its four keys.
  ASSERT_EQ(l.level_count(), 2u);
  EXPECT_TRUE(has_tombstone(*l.levels()[1], s("b")));
  EXPECT_EQ(l.get(s("b")), nullptr);
  EXPECT_EQ(l.len(), 3u);
  for (const auto& ref : l.collect_entries()) EXPECT_NE(*ref.key, s("b"));
  EXPECT_EQ(nodes(snap, s("b")), (NodeIndexList{2}));
  EXPECT_EQ(snap.len(), 4u);

  // Written again, the key starts empty: the list hidden below never comes back.
  EXPECT_TRUE(l.entry_mut(s("b")).empty());
  l.entry_mut(s("b")).push_back(5);
  EXPECT_EQ(nodes(l, s("b")), (NodeIndexList{5}));
  EXPECT_EQ(nodes(snap, s("b")), (NodeIndexList{2}));

  // The same through a shared top: the tombstone is the newest entry, so a rewrite after
  // another snapshot must not copy the old list up either.
  ASSERT_TRUE(l.remove(s("c")).has_value());
  Layer snap2 = l;
  EXPECT_TRUE(l.entry_mut(s("c")).empty());
  EXPECT_EQ(snap2.get(s("c")), nullptr);
}

TEST(IndexLayer, StackGrowsToThirtyTwoLevelsThenFlattens) {
  Layer l;
  std::vector<Layer> snaps;
  for (int cycle = 1; cycle <= 32; ++cycle) {
    // The snapshot shares the current top, which forces the next write to push. The snapshot at
    // position k was taken after k writes, so it holds k levels; the one at position 0 is an empty
    // layer.
    snaps.push_back(l);
    l.entry_mut(i(cycle)).push_back(static_cast<std::uint32_t>(cycle));
    ASSERT_EQ(l.level_count(), static_cast<std::size_t>(cycle));
  }
  // A removal in a full stack with an owned top writes in place.
  ASSERT_TRUE(l.remove(i(3)).has_value());
  // The newest snapshot so far was taken before write 32, so level 32 has one owner. The tombstone
  // for key 3, whose list lies in the third level, fits there without a push.
  EXPECT_EQ(l.level_count(), 32u);

  snaps.push_back(l);
  l.entry_mut(i(100)).push_back(100);
  EXPECT_EQ(l.level_count(), 1u) << "a full stack with a shared top flattens instead of pushing";
  EXPECT_TRUE(l.is_flat());
  // Keys 1 to 32 without the removed 3 make 31, and the new key 100 brings the count back to 32.
  EXPECT_EQ(l.len(), 32u);
  EXPECT_EQ(l.get(i(3)), nullptr);
  EXPECT_EQ(nodes(l, i(32)), (NodeIndexList{32}));
  EXPECT_EQ(nodes(l, i(100)), (NodeIndexList{100}));
  for (std::size_t k = 0; k < snaps.size(); ++k) {
    EXPECT_EQ(snaps[k].level_count(), k) << "other copies keep their levels";
    // Position 32 was taken after key 3 was removed, hence 31 live keys in 32 levels. The earlier
    // snapshots predate the removal and hold one key per level.
    EXPECT_EQ(snaps[k].len(), k == 32 ? 31u : k);
  }
  EXPECT_EQ(nodes(snaps[32], i(32)), (NodeIndexList{32}));
  EXPECT_EQ(nodes(snaps[31], i(3)), (NodeIndexList{3}));

  // A removal is a write too: at the bound it flattens as well.
  Layer full = snaps[32];
  // Both copies share every level, so the removal below meets a full stack whose top it may not
  // write.
  Layer keep = full;
  ASSERT_EQ(full.level_count(), 32u);
  ASSERT_TRUE(full.remove(i(5)).has_value());
  EXPECT_EQ(full.level_count(), 1u);
  EXPECT_EQ(full.len(), 30u);
  EXPECT_EQ(full.levels()[0]->find(i(5)), nullptr) << "no tombstone in a single level";
  EXPECT_EQ(keep.len(), 31u);
}

TEST(IndexLayer, FlattenKeepsNewestListsDropsTombstonesAndLeavesCopiesAlone) {
  Layer l = base_layer();
  Layer snap1 = l;
  l.remove(s("b"));
  l.entry_mut(s("a")).push_back(4);
  l.entry_mut(s("e"));
  // The stack so far is {a:[1], b:[2], c:[3], d:[]} under {b: tombstone, a:[1,4], e:[]}. The next
  // two writes add {d:[5], e: tombstone}, so flattening must leave a, c and d.
  Layer snap2 = l;
  l.entry_mut(s("d")).push_back(5);
  l.remove(s("e"));
  ASSERT_EQ(l.level_count(), 3u);

  l.flatten();
  ASSERT_EQ(l.level_count(), 1u);
  EXPECT_TRUE(l.is_flat());
  for (const auto& [key, entry] : *l.levels()[0]) EXPECT_TRUE(entry.has_value()) << "tombstone left";
  EXPECT_EQ(l.len(), 3u);
  EXPECT_EQ(nodes(l, s("a")), (NodeIndexList{1, 4}));
  EXPECT_EQ(nodes(l, s("c")), (NodeIndexList{3}));
  EXPECT_EQ(nodes(l, s("d")), (NodeIndexList{5}));
  EXPECT_EQ(l.get(s("b")), nullptr);
  EXPECT_EQ(l.get(s("e")), nullptr);

  EXPECT_EQ(snap1.level_count(), 1u);
  EXPECT_EQ(snap2.level_count(), 2u);
  EXPECT_EQ(nodes(snap1, s("a")), (NodeIndexList{1}));
  EXPECT_EQ(nodes(snap2, s("a")), (NodeIndexList{1, 4}));
  // In snap2 the key e is live with an empty list, so this expects {} and not the {999} that
  // nodes() gives for a missing key.
  EXPECT_EQ(nodes(snap2, s("e")), NodeIndexList{});
  EXPECT_EQ(snap2.get(s("b")), nullptr);

  // One shared level alone becomes an owned copy; the other holder keeps the original.
  Layer one = base_layer();
  Layer other = one;
  one.flatten();
  EXPECT_TRUE(one.is_flat());
  EXPECT_FALSE(Arc<IndexLevel<Value>>::ptr_eq(one.levels()[0], other.levels()[0]));
  // Flattening replaced the level in one and released the shared one, which leaves other as its
  // single owner. Flatness can thus change without any call on the layer itself.
  EXPECT_TRUE(other.is_flat());
  one.entry_mut(s("a")).push_back(8);
  EXPECT_EQ(nodes(other, s("a")), (NodeIndexList{1}));

  // A flat layer is left as it is.
  const IndexLevel<Value>* before = one.levels()[0].get();
  one.flatten();
  // Comparing addresses and not contents shows that no new level was built.
  EXPECT_EQ(one.levels()[0].get(), before);
}

// Builds [L0, L1, L2] where L0 is shared with `oldest_holder`, L1 and L2 are owned, L1 removes
// "b" and L2 writes "a" and "c".
Layer owned_tail_over_shared_base(Layer& oldest_holder) {
  Layer l = base_layer();
  oldest_holder = l;
  l.remove(s("b"));
  {
    Layer transient = l;  // makes L1 shared for one write, so L2 is pushed
    l.entry_mut(s("a")).push_back(6);
  }
  // The transient copy is gone, so L2 has one owner again and takes this write in place. A copy
  // still alive here would cause a fourth level.
  l.entry_mut(s("c")).push_back(7);
  return l;
}

TEST(IndexLayer, CompactMergesOnlyTheOwnedTail) {
  {
    SCOPED_TRACE("oldest level shared: owned levels above merge, tombstones stay");
    Layer holder;
    Layer l = owned_tail_over_shared_base(holder);
    ASSERT_EQ(l.level_count(), 3u);
    // L1 and L2 become one level, but L0 still holds b:[2] for both layers. Dropping the tombstone
    // in the merge would bring b back to life in l.
    l.compact();
    ASSERT_EQ(l.level_count(), 2u);
    EXPECT_TRUE(Arc<IndexLevel<Value>>::ptr_eq(l.levels()[0], holder.levels()[0]));
    EXPECT_TRUE(has_tombstone(*l.levels()[1], s("b")));
    EXPECT_EQ(l.get(s("b")), nullptr);
    EXPECT_EQ(nodes(l, s("a")), (NodeIndexList{1, 6}));
    EXPECT_EQ(nodes(l, s("c")), (NodeIndexList{3, 7}));
    EXPECT_EQ(l.len(), 3u);
    EXPECT_EQ(holder.len(), 4u);
  }
  {
    SCOPED_TRACE("all levels owned: one level without tombstones");
    Layer holder;
    Layer l = owned_tail_over_shared_base(holder);
    // Letting go of the holder's reference makes L0 owned too. The merge can then reach the
    // bottom, where the tombstone has nothing left to hide.
    holder = Layer();
    l.compact();
    ASSERT_EQ(l.level_count(), 1u);
    EXPECT_TRUE(l.is_flat());
    EXPECT_EQ(l.levels()[0]->find(s("b")), nullptr);
    EXPECT_EQ(l.len(), 3u);
    EXPECT_EQ(nodes(l, s("a")), (NodeIndexList{1, 6}));
  }
  {
    SCOPED_TRACE("only the top owned, or nothing owned: unchanged");
    Layer l = base_layer();
    Layer s1 = l;
    l.entry_mut(s("a")).push_back(9);
    Layer s2 = l;
    std::vector<const IndexLevel<Value>*> before;
    for (const auto& p : s2.levels()) before.push_back(p.get());
    l.compact();  // nothing owned
    l.entry_mut(s("c")).push_back(9);
    // The first two addresses come from s2, which shares both levels with l. Writing c pushed a
    // third level that belongs to l alone, and its address completes the list compared below.
    before.push_back(l.levels().back().get());
    l.compact();  // only the top owned
    ASSERT_EQ(l.level_count(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(l.levels()[k].get(), before[k]);
  }
}

TEST(IndexLayer, CompactCopiesASharedMiddleLevelAndLeavesItToItsOwner) {
  // [A owned, B shared, C owned] -> [A+B+C]: B is read, not taken, and its other holder keeps it.
  Layer l = base_layer();
  Arc<IndexLevel<Value>> kept_b;
  {
    Layer snap = l;
    l.remove(s("b"));  // B: tombstone for b above A
    Layer snap2 = l;
    l.entry_mut(s("c")).push_back(7);  // C
    ASSERT_EQ(l.level_count(), 3u);
    // Holding the level itself, not a layer, keeps B shared after both snapshots end with this
    // block. A and C are then left with l as their single owner.
    kept_b = l.levels()[1];
  }
  l.compact();
  ASSERT_EQ(l.level_count(), 1u);
  EXPECT_TRUE(l.is_flat());
  EXPECT_EQ(l.levels()[0]->find(s("b")), nullptr);  // nothing below left to hide
  EXPECT_EQ(nodes(l, s("a")), (NodeIndexList{1}));
  EXPECT_EQ(nodes(l, s("c")), (NodeIndexList{3, 7}));
  EXPECT_EQ(l.len(), 3u);
  // The count of one is kept_b itself: after the merge l no longer refers to B. B's content must
  // be unchanged, since another holder could still be reading through it.
  EXPECT_EQ(kept_b.strong_count(), 1u);
  EXPECT_TRUE(has_tombstone(*kept_b, s("b")));
  EXPECT_EQ(kept_b->size(), 1u);
}

TEST(IndexLayer, KeysAreEqualOnlyWithinOneVariant) {
  struct Case {
    const char* what;
    Value a, b;
    bool same;
  };
  const Case cases[] = {
      {"Int64 and Float64 of one number", i(1), f(1.0), false},
      {"Int64 and its text", i(1), s("1"), false},
      {"NaN and NaN", f(kNaN), f(-kNaN), true},
      {"zero and negative zero", f(0.0), f(-0.0), true},
      {"equal texts", s("x"), s("x"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Flat, and over a shared level so that the second key meets the first in another map.
    for (bool layered : {false, true}) {
      Layer l;
      l.entry_mut(c.a).push_back(1);
      Layer snap = l;
      // Dropping the snapshot gives the level back to l, so the second key meets the first in the
      // same map. With the snapshot kept, the second write goes to a new level and has to find the
      // first key in the older one.
      if (!layered) snap = Layer();
      l.entry_mut(c.b).push_back(2);
      EXPECT_EQ(l.len(), c.same ? 1u : 2u);
      // For equal keys the second write extends the first list to [1, 2], in place or through a
      // copy. For different keys the first list stays [1].
      EXPECT_EQ(nodes(l, c.a), c.same ? (NodeIndexList{1, 2}) : (NodeIndexList{1}));
    }
  }
}

TEST(IndexLayer, CompositeKeysCompareElementByElement) {
  struct Case {
    const char* what;
    CompositeKey a, b;
    bool same;
  };
  const Case cases[] = {
      {"[1] and [1.0]", {i(1)}, {f(1.0)}, false},
      {"[NaN] and [NaN]", {f(kNaN)}, {f(kNaN)}, true},
      {"order matters", {i(1), s("x")}, {s("x"), i(1)}, false},
      {"length matters", {i(1)}, {i(1), Value::null()}, false},
      {"empty and [null]", {}, {Value::null()}, false},
      {"equal pairs", {s("p"), i(2)}, {s("p"), i(2)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompositeLayer l;
    l.entry_mut(c.a).push_back(1);
    CompositeLayer snap = l;
    l.entry_mut(c.b).push_back(2);
    EXPECT_EQ(l.len(), c.same ? 1u : 2u);
    ASSERT_NE(l.get(c.a), nullptr);
    EXPECT_EQ(*l.get(c.a), c.same ? (NodeIndexList{1, 2}) : (NodeIndexList{1}));
    EXPECT_EQ(snap.len(), 1u);
  }
}

// ---- model run ---------------------------------------------------------------------------

struct CompositeLess {
  // This order decides which keys the model treats as one, so it must separate and join the same
  // keys as the layer does. If cmp returned 0 for Int64 1 and Float64 1.0, the model would merge
  // two lists that the layer keeps apart.
  bool operator()(const CompositeKey& a, const CompositeKey& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const Value& x, const Value& y) { return x.cmp(y) < 0; });
  }
};

// The 37 keys are few compared with 3000 steps, so keys are often written, removed and written
// again at different depths of the stack.
std::vector<Value> value_universe() {
  std::vector<Value> u;
  for (int k = 0; k < 12; ++k) {
    u.push_back(i(k));
    u.push_back(f(k));  // a different key from i(k)
  }
  for (int k = 0; k < 10; ++k) u.push_back(s("k" + std::to_string(k)));
  u.push_back(f(kNaN));
  u.push_back(Value::null());
  u.push_back(Value::boolean(true));
  return u;
}

std::vector<CompositeKey> composite_universe() {
  std::vector<CompositeKey> u;
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 4; ++b) u.push_back({i(a), s("v" + std::to_string(b))});
    u.push_back({f(a), s("v0")});
  }
  u.push_back({f(kNaN), Value::null()});
  // A prefix of the pairs that start with Int64 0. It must stay a key of its own and sorts before
  // them.
  u.push_back({i(0)});
  return u;
}

template <class Layer, class Less, class Key>
void run_seeds(const std::vector<Key>& universe) {
  layer_model::Stats total;
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    layer_model::Run<Layer, Less> run(seed, universe);
    auto st = run.run(3000, [](const Layer&, const auto&) {});
    // A failed run stops early and returns partial counts, so the totals below would only add
    // misleading failures.
    if (::testing::Test::HasFailure()) return;
    // Depth is a peak, so the runs are combined by maximum; the other two are event counts and are
    // added up.
    total.max_levels = std::max(total.max_levels, st.max_levels);
    total.flattened_at_bound += st.flattened_at_bound;
    total.tombstoned_reads += st.tombstoned_reads;
  }
  // The run must have exercised the bound and the tombstones, or it proves little.
  EXPECT_EQ(total.max_levels, kMaxIndexLevels);
  EXPECT_GT(total.flattened_at_bound, 0);
  EXPECT_GT(total.tombstoned_reads, 0);
}

TEST(IndexLayer, MatchesAPlainMapAcrossSnapshotsWritesAndCompaction) {
  run_seeds<Layer, ValueStorageLess>(value_universe());
}

TEST(IndexLayer, CompositeLayerMatchesAPlainMap) {
  run_seeds<CompositeLayer, CompositeLess>(composite_universe());
}

}  // namespace
}  // namespace tovlex
