/*
 * Pins down how EmbeddingStore keeps four things in step through every edit: dense slots of
 * vectors, the entity-to-slot map, the cached norms and the recorded text hashes. Edits also feed
 * a delta that knows which slots an installed index no longer reflects: covered slots carry marks,
 * and slots above the index's bound count by position. Removal fills the gap with the last slot,
 * which moves vectors the index refers to, so the index is dropped there. The later tests check
 * that captured entries, undone inserts and slot-exact restores reverse such edits, and most tests
 * end in one shared consistency check.
 */
#include "engine/graph/schema/embedding_store.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

using Vec = std::vector<float>;

// Copies the values out, because the span views the store's own memory and a later edit can change
// or move them. An absent vector becomes an empty one, which still fails a comparison with the
// two-component vectors used here.
Vec vec_of(std::optional<std::span<const float>> v) {
  return v ? Vec(v->begin(), v->end()) : Vec{};
}

// A store of dimension 2 holding entity e with vector {e, e + 0.5} for each given entity.
EmbeddingStore store_with(std::initializer_list<std::uint64_t> entities) {
  EmbeddingStore s(2);
  // Slots are handed out in list order, so {10, 20} puts entity 10 in slot 0 and entity 20 in slot
  // 1. Later checks that name a slot number depend on this.
  for (std::uint64_t e : entities) s.upsert(e, Vec{float(e), float(e) + 0.5f});
  return s;
}

// Checks the invariants and that the norms match the vectors slot by slot.
void expect_consistent(const EmbeddingStore& s) {
  EXPECT_EQ(s.check_invariants(), std::nullopt);
  // The loop below indexes the norms by slot, so a size mismatch has to stop here. ASSERT leaves
  // only this helper, and the calling test runs on.
  ASSERT_EQ(s.norms().size(), s.slot_count());
  for (std::uint64_t slot = 0; slot < s.slot_count(); ++slot)
    EXPECT_FLOAT_EQ(s.norms()[slot], vector_norm(s.slot_vector(slot))) << slot;
}

TEST(EmbeddingStoreTest, UpsertKeepsOneSlotAndMarksOnlyCoveredOverwrites) {
  EmbeddingStore s = store_with({10, 20});
  // New entities are never marked but each is outstanding by position.
  EXPECT_EQ(s.delta().changed_count(), 0u);
  // With no index the bound is 0, so both slots lie above it: 0 marks + 2 rows = 2 pending.
  EXPECT_EQ(s.delta().pending(s.slot_count()), 2u);

  // Overwrite before any index: same slot, still no mark.
  EXPECT_EQ(s.upsert(20, Vec{3, 4}), 1u);
  EXPECT_EQ(s.slot_count(), 2u);
  EXPECT_EQ(s.delta().changed_count(), 0u);
  auto got = s.get_with_norm(20);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Vec(got->first.begin(), got->first.end()), (Vec{3, 4}));
  // sqrt(3*3 + 4*4) = 5, so the overwrite has replaced the cached norm along with the vector.
  EXPECT_FLOAT_EQ(got->second, 5.0f);

  // With an index covering both slots the overwrite is marked.
  s.install_index(HnswIndex{});
  // Installing an index moves the bound to the slot count, here 2, so nothing is outstanding until
  // the next write.
  EXPECT_EQ(s.delta().pending(s.slot_count()), 0u);
  s.upsert(10, Vec{0, 1});
  EXPECT_EQ(s.delta().changed_count(), 1u);
  // Marks are kept by slot and not by entity id: entity 10 sits in slot 0.
  EXPECT_TRUE(s.delta().is_marked(0));
  EXPECT_TRUE(s.has_index());
  EXPECT_EQ(s.get(99), std::nullopt);
  expect_consistent(s);
}

TEST(EmbeddingStoreTest, RemoveSwapsTheLastSlotIn) {
  struct Case {
    const char* name;
    std::uint64_t removed;
    std::vector<std::uint64_t> slots_after;
  };
  const Case cases[] = {
      {"last slot: nobody moves", 3, {1, 2}},
      {"slot 0 of three: the last entity moves into it", 1, {3, 2}},
      {"middle slot", 2, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddingStore s = store_with({1, 2, 3});
    // Gives the removal a hash to hand back and to erase from the store, both checked below.
    s.set_text_hash(c.removed, 77);
    s.install_index(HnswIndex{});
    // Taken before the removal, since the slot's memory is reused or cut off by it.
    const Vec before = vec_of(s.get(c.removed));
    std::optional<EmbeddingStore::Removed> r = s.remove_node(c.removed);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->text_hash, std::optional<std::uint64_t>(77));
    EXPECT_EQ(r->vector, before);
    EXPECT_EQ(s.slot_to_node(), c.slots_after);
    EXPECT_EQ(s.get(c.removed), std::nullopt);
    EXPECT_FALSE(s.text_hashes().contains(c.removed));
    // Every survivor still reads its own vector.
    for (std::uint64_t e : c.slots_after)
      EXPECT_EQ(vec_of(s.get(e)), (Vec{float(e), float(e) + 0.5f}));
    // Any removal drops the index; every slot is outstanding again.
    EXPECT_FALSE(s.has_index());
    // Pending equals the full slot count only when the bound is back at 0, so the delta was reset
    // together with the index.
    EXPECT_EQ(s.delta().pending(s.slot_count()), s.slot_count());
    expect_consistent(s);
  }
}

TEST(EmbeddingStoreTest, RemovingAnAbsentEntityKeepsTheIndex) {
  EmbeddingStore s = store_with({1, 2});
  s.install_index(HnswIndex{});
  // Nothing moves when the entity is unknown, so the index still matches the slots and dropping it
  // would force a needless rebuild.
  EXPECT_EQ(s.remove_node(5), std::nullopt);
  EXPECT_TRUE(s.has_index());
  EXPECT_EQ(s.slot_count(), 2u);
}

TEST(EmbeddingStoreTest, NeedsEmbeddingOnlySkipsAMatchingRecordedHash) {
  EmbeddingStore s = store_with({1});
  struct Case {
    std::uint64_t entity;
    std::optional<std::uint64_t> recorded;
    std::uint64_t asked;
    bool expected;
  };
  const Case cases[] = {
      {1, std::nullopt, 5, true},  // vector without a hash
      {1, 5, 5, false},
      {1, 5, 6, true},
      {2, std::nullopt, 5, true},  // no vector at all
  };
  for (const Case& c : cases) {
    // Each case edits its own copy, so a hash recorded for one case can't decide the next.
    EmbeddingStore t = s;
    if (c.recorded) t.set_text_hash(c.entity, *c.recorded);
    EXPECT_EQ(t.needs_embedding(c.entity, c.asked), c.expected) << c.entity << " " << c.asked;
  }
}

TEST(EmbeddingStoreTest, CheckInvariantsReportsTheFirstBrokenRule) {
  using Map = EmbeddingStore::EntityMap;
  struct Case {
    const char* name;
    // The stores come from from_parts, which takes the pieces without repairing them; upsert and
    // remove_node could not produce these states.
    EmbeddingStore store;
    std::optional<std::string> expected;
  };
  // The overflow case uses dimension 2^63 with two slots: the product 2^64 wraps to 0 in 64 bits,
  // which would equal the size of the empty data. The multiplication must therefore be checked
  // before the sizes are compared. The two bijection cases have maps of the right size, so only a
  // look at each slot finds them: in {4: 1, 5: 0} entity 4 stands in slot 0 but is mapped to 1.
  Case cases[] = {
      {"empty store of dimension 0", EmbeddingStore(0), std::nullopt},
      {"empty store with data", EmbeddingStore::from_parts(2, {1, 2}, {}, {}, {}, {}, {}),
       "embedding data cardinality does not match its slot count"},
      {"overflowing cardinality",
       EmbeddingStore::from_parts(std::numeric_limits<std::uint64_t>::max() / 2 + 1, {}, {1, 2}, {},
                                  {}, {}, {}),
       "embedding data cardinality overflows usize"},
      {"map too small", EmbeddingStore::from_parts(1, {1, 2}, {4, 5}, Map{{4, 0}}, {}, {}, {}),
       "embedding node/slot maps have different cardinalities"},
      {"map sends a slot's entity elsewhere",
       EmbeddingStore::from_parts(1, {1, 2}, {4, 5}, Map{{4, 1}, {5, 0}}, {}, {}, {}),
       "embedding node/slot maps are not a bijection"},
      {"map names another entity",
       EmbeddingStore::from_parts(1, {1, 2}, {4, 5}, Map{{4, 0}, {6, 1}}, {}, {}, {}),
       "embedding node/slot maps are not a bijection"},
      {"sound", EmbeddingStore::from_parts(1, {1, 2}, {4, 5}, Map{{4, 0}, {5, 1}}, {}, {}, {}),
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.store.check_invariants(), c.expected) << c.name;
}

TEST(EmbeddingStoreTest, RecomputeNormsCheckedNamesTheFirstNonFiniteComponent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Four slots of dimension 2; slot 3 holds [1, NaN]: position 3*2 + 1.
  EmbeddingStore s = EmbeddingStore::from_parts(
      2, {3, 4, 0, 0, 1, 1, 1, nan}, {0, 1, 2, 3}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {}, {}, {});
  std::optional<NonFiniteComponent> bad = s.recompute_norms_checked();
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->position, 7u);
  // NaN never compares equal, even to itself, so the value can only be tested with isnan.
  EXPECT_TRUE(std::isnan(bad->value));
  // The norms before the bad slot stay.
  ASSERT_EQ(s.norms().size(), 3u);
  EXPECT_FLOAT_EQ(s.norms()[0], 5.0f);

  // Infinity at the second value of slot 1 in dimension 4: position 5.
  EmbeddingStore t = EmbeddingStore::from_parts(4, {0, 0, 0, 0, 1, -inf, 0, 0}, {8, 9},
                                                {{8, 0}, {9, 1}}, {}, {}, {});
  bad = t.recompute_norms_checked();
  ASSERT_TRUE(bad.has_value());
  // Slot 1 starts at 1*4 = 4 and the value is its second component, so the position counts through
  // the whole data array and not within the slot.
  EXPECT_EQ(bad->position, 5u);
  EXPECT_EQ(bad->value, -inf);

  // Finite components whose squares overflow: an infinite norm, no failure.
  EmbeddingStore big = EmbeddingStore::from_parts(2, {1e30f, 1e30f}, {0}, {{0, 0}}, {}, {}, {});
  // 1e30 squared is 1e60, far above the float maximum of about 3.4e38. The check looks at the
  // components, not at the resulting norm, so this is no failure.
  EXPECT_EQ(big.recompute_norms_checked(), std::nullopt);
  ASSERT_EQ(big.norms().size(), 1u);
  EXPECT_TRUE(std::isinf(big.norms()[0]));
}

TEST(EmbeddingStoreTest, ReconfigureRefusesToChangeTheDimensionOfAFilledStore) {
  EmbeddingStore empty(3, "dot_product");
  // With no vectors laid out yet, a new dimension can't misread any data, so it is accepted.
  EXPECT_EQ(empty.reconfigure(5, std::nullopt, "m1"), std::nullopt);
  EXPECT_EQ(empty.dimension(), 5u);
  EXPECT_EQ(empty.metric(), std::nullopt);  // an absent value clears the field
  EXPECT_EQ(empty.model(), std::optional<std::string>("m1"));

  EmbeddingStore one(3, "euclidean");
  one.upsert(1, Vec{1, 2, 3});
  // The refusal comes back as text, and it must come before any field is written: the metric below
  // is still the old one although a new one was passed in the same call.
  EXPECT_EQ(one.reconfigure(5, "cosine", std::nullopt),
            std::optional<std::string>(
                "cannot change a non-empty relationship embedding store from dimension 3 to 5"));
  EXPECT_EQ(one.dimension(), 3u);
  EXPECT_EQ(one.metric(), std::optional<std::string>("euclidean"));
  // The same dimension only replaces metric and model.
  EXPECT_EQ(one.reconfigure(3, "cosine", "m2"), std::nullopt);
  EXPECT_EQ(one.info(), (EmbeddingInfo{3, 1, "m2", "cosine", 0}));
  // A store built without a metric reports cosine in its info.
  EXPECT_EQ(EmbeddingStore(4).info().metric, "cosine");
}

TEST(EmbeddingStoreTest, RestoreEntryUndoesAnOverwriteAndItsMark) {
  struct Case {
    const char* name;
    bool marked_before;
    bool refresh_between;
    bool marked_after;
  };
  // The mark after a restore depends on what the index holds. Without a refresh it still holds {1,
  // 1.5}, so the mark set by the overwrite is taken back. After a refresh it holds {9, 9}, so slot
  // 0 must be marked again or searches would use the wrong vector. A slot marked before the
  // capture was already outstanding and stays so.
  const Case cases[] = {
      {"unmarked, no refresh: the index still holds the restored vector", false, false, false},
      {"unmarked, refresh folded the overwrite in", false, true, true},
      {"marked before the statement stays marked", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmbeddingStore s = store_with({1, 2});
    s.set_text_hash(1, 11);
    s.install_index(HnswIndex{});
    // Writes the same numbers the slot already holds and still marks it: a mark records a write,
    // not a difference in value.
    if (c.marked_before) s.upsert(1, Vec{1, 1.5f});
    std::optional<EmbeddingStore::CapturedEntry> cap = s.capture_entry(1);
    ASSERT_TRUE(cap.has_value());
    s.upsert(1, Vec{9, 9});
    s.set_text_hash(1, 99);
    // Stands in for an index refresh. Only the side effect counts, emptying the marks and moving
    // the bound, so the result is discarded.
    if (c.refresh_between) (void)s.delta().take_pending(s.slot_count());
    s.restore_entry(1, *cap);
    EXPECT_EQ(vec_of(s.get(1)), (Vec{1, 1.5f}));
    EXPECT_EQ(s.text_hashes().at(1), 11u);
    EXPECT_EQ(s.delta().is_marked(0), c.marked_after);
    expect_consistent(s);
  }
  // No hash at capture time: the restore removes the one written since.
  EmbeddingStore s = store_with({1});
  auto cap = s.capture_entry(1);
  s.set_text_hash(1, 5);
  s.restore_entry(1, *cap);
  EXPECT_FALSE(s.text_hashes().contains(1));
  EXPECT_EQ(s.capture_entry(42), std::nullopt);
}

TEST(EmbeddingStoreTest, UndoInsertTakesTheAppendBack) {
  // Last slot, never folded into the index: the index stays.
  EmbeddingStore s = store_with({1, 2});
  s.install_index(HnswIndex{});
  // Entity 3 takes slot 2 while the index bound is 2, so the index has never seen it and the undo
  // can simply cut the slot off.
  s.upsert(3, Vec{3, 3});
  s.set_text_hash(3, 1);
  s.undo_insert(3);
  EXPECT_EQ(s.slot_to_node(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(s.text_hashes().contains(3));
  EXPECT_TRUE(s.has_index());
  expect_consistent(s);

  // Last slot already folded in by a refresh: the index holds a vanished vector and goes.
  s.upsert(3, Vec{3, 3});
  (void)s.delta().take_pending(s.slot_count());
  s.undo_insert(3);
  EXPECT_FALSE(s.has_index());
  EXPECT_EQ(s.slot_count(), 2u);

  // Not the last slot any more: removed like any vector.
  EmbeddingStore t = store_with({1});
  t.upsert(2, Vec{2, 2});
  t.upsert(3, Vec{3, 3});
  // Entity 2 sits in slot 1 of {1, 2, 3}, so entity 3 moves into the gap and the order becomes {1,
  // 3}.
  t.undo_insert(2);
  EXPECT_EQ(t.slot_to_node(), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(vec_of(t.get(3)), (Vec{3, 3}));
  expect_consistent(t);
  t.undo_insert(42);  // nothing to undo
  EXPECT_EQ(t.slot_count(), 2u);
}

TEST(EmbeddingStoreTest, RestoreAtSlotPutsRemovalsBackOnTheirSlots) {
  // Removing 1, 3 and 2 in that order and restoring in reverse gives the original layout back.
  EmbeddingStore s = store_with({1, 2, 3, 4});
  s.set_text_hash(3, 33);
  const EmbeddingStore original = s;
  std::vector<std::pair<std::uint64_t, EmbeddingStore::CapturedEntry>> undo;
  // The layout goes from {1, 2, 3, 4} to {4, 2, 3}, then {4, 2}, then {4}, with slots 0, 2 and 1
  // recorded on the way.
  for (std::uint64_t e : {1u, 3u, 2u}) {
    std::optional<EmbeddingStore::Removed> r = s.remove_node(e);
    ASSERT_TRUE(r.has_value());
    undo.emplace_back(
        e, EmbeddingStore::CapturedEntry{e, r->text_hash, r->vector, r->slot, 0, 0, false});
  }
  // Installed only so that the restores have an index to drop: putting an entry back on its slot
  // can move another vector.
  s.install_index(HnswIndex{});
  // In reverse, each restore meets the slot count its removal left behind. 2 goes to slot 1,
  // giving {4, 2}; 3 to slot 2, giving {4, 2, 3}; then 1 takes slot 0 and pushes 4 to the end,
  // giving {1, 2, 3, 4}.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it)
    s.restore_at_slot(it->first, it->second, it->second.slot);
  EXPECT_EQ(s.slot_to_node(), original.slot_to_node());
  EXPECT_EQ(std::vector<float>(s.data().begin(), s.data().end()),
            std::vector<float>(original.data().begin(), original.data().end()));
  EXPECT_EQ(s.text_hashes(), original.text_hashes());
  EXPECT_FALSE(s.has_index());
  expect_consistent(s);

  // A slot equal to the slot count appends.
  EmbeddingStore t = store_with({1});
  t.restore_at_slot(7, EmbeddingStore::CapturedEntry{7, std::nullopt, {7, 7}, 1, 0, 0, false}, 1);
  EXPECT_EQ(t.slot_of(7), std::optional<std::uint64_t>(1));
  expect_consistent(t);
}

TEST(EmbeddingStoreTest, CopiesAreIndependentAndCarryTheIndex) {
  EmbeddingStore s = store_with({1, 2});
  s.install_index(HnswIndex{});
  s.upsert(1, Vec{0, 0});
  EmbeddingStore copy = s;
  EXPECT_TRUE(copy.has_index());
  EXPECT_TRUE(copy.delta().is_marked(0));
  // Drops the index of the source only; the copy keeps its index, its slots and its marks.
  s.remove_node(2);
  EXPECT_EQ(copy.slot_count(), 2u);
  EXPECT_TRUE(copy.has_index());
  EXPECT_EQ(vec_of(copy.get(2)), (Vec{2, 2.5f}));
}

TEST(EmbeddingStoreTest, RemapKeepsSurvivorsInSlotOrder) {
  EmbeddingStore s = store_with({5, 6, 7});
  s.set_text_hash(7, 70);
  s.install_index(HnswIndex{});
  // 6 is gone; 5 -> 0, 7 -> 1.
  s.remap_entities([](std::uint64_t e) -> std::optional<std::uint64_t> {
    // Returning nullopt tells the store to drop the entity along with its vector and hash.
    if (e == 6) return std::nullopt;
    return e == 5 ? 0 : 1;
  });
  EXPECT_EQ(s.slot_to_node(), (std::vector<std::uint64_t>{0, 1}));
  // The vector and hash of old entity 7 are now found under its new id 1. Its slot went from 2 to
  // 1 as the gap closed, so an index built over the old slots can't be kept.
  EXPECT_EQ(vec_of(s.get(1)), (Vec{7, 7.5f}));
  EXPECT_EQ(s.text_hashes().at(1), 70u);
  EXPECT_FALSE(s.has_index());
  expect_consistent(s);
}

}  // namespace
}  // namespace tovlex
