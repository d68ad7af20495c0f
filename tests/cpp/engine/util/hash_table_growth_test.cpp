// Abseil's hash tables, as this build compiles them, keep an allocation that fails while they grow
// or an element whose construction throws from leaving them broken: the table is as it was, its
// elements are all there, it grows later, and it is freed cleanly.
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

// Fails every allocation while `fail` is set.
struct AllocationGate {
  bool fail = false;
};

// Carries a pointer to the gate, not a copy of the flag, so a test can flip `fail` after the table
// is built. The gate must outlive each table that uses it, which is why the tests declare it
// first.
template <class T>
struct GatedAllocator {
  using value_type = T;
  AllocationGate* gate;
  explicit GatedAllocator(AllocationGate* g) : gate(g) {}
  // The table rebinds its allocator to other types for its own storage; the rebound one keeps the
  // same gate.
  template <class U>
  GatedAllocator(const GatedAllocator<U>& o) : gate(o.gate) {}
  T* allocate(std::size_t n) {
    if (gate->fail) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  // Freeing ignores the gate, so cleanup works even while allocations are refused.
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const GatedAllocator<U>& o) const { return gate == o.gate; }
};

using GatedMap = absl::flat_hash_map<int, std::string, absl::Hash<int>, std::equal_to<int>,
                                     GatedAllocator<std::pair<const int, std::string>>>;

// Fills `m` up to the point where the next new key makes it grow.
void fill_to_growth(GatedMap& m, int& next) {
  const std::size_t capacity = m.capacity();
  while (true) {
    // The next key is tried on a copy, so `m` takes it only if the copy did not grow. On return
    // `next` is still absent from `m`. The copy allocates too, so the gate must be open here.
    GatedMap probe(m);
    probe.emplace(next, "x");
    if (probe.capacity() != capacity) return;
    m.emplace(next, std::to_string(next));
    ++next;
  }
}

TEST(HashTableGrowth, AFailedGrowthLeavesTheTableAsItWas) {
  AllocationGate gate;
  for (int round = 0; round < 4; ++round) {
    GatedMap m(0, absl::Hash<int>(), std::equal_to<int>(),
               GatedAllocator<std::pair<const int, std::string>>(&gate));
    int next = 0;
    // Runs round + 1 times, so round 0 fails after one forced growth and round 3 after four, each
    // at a different capacity.
    for (int k = 0; k <= round; ++k) {
      fill_to_growth(m, next);
      m.emplace(next, std::to_string(next));  // grows
      ++next;
    }
    // Full again, so the emplace below cannot succeed without allocating.
    fill_to_growth(m, next);
    const std::size_t size = m.size();
    const std::size_t capacity = m.capacity();
    gate.fail = true;
    EXPECT_THROW(m.emplace(next, "lost"), std::bad_alloc);
    EXPECT_THROW(m.reserve(capacity * 4), std::bad_alloc);
    EXPECT_THROW(m.rehash(capacity * 4), std::bad_alloc);
    gate.fail = false;
    EXPECT_EQ(m.size(), size);
    EXPECT_EQ(m.capacity(), capacity);
    EXPECT_FALSE(m.contains(next));
    // Keys are handed out in order from 0, so 0 to next - 1 are exactly the elements held.
    for (int i = 0; i < next; ++i) ASSERT_EQ(m.at(i), std::to_string(i));
    // It still grows, and every element stays.
    for (int i = next; i < next + 200; ++i) m.emplace(i, std::to_string(i));
    EXPECT_EQ(m.size(), size + 200);
    for (int i = 0; i < next + 200; ++i) ASSERT_EQ(m.at(i), std::to_string(i));
  }
}

TEST(HashTableGrowth, AFailedFirstAllocationLeavesAnEmptyTable) {
  // The gate is shut before the table exists, so constructing it with zero buckets must not
  // allocate.
  AllocationGate gate{true};
  GatedMap m(0, absl::Hash<int>(), std::equal_to<int>(),
             GatedAllocator<std::pair<const int, std::string>>(&gate));
  EXPECT_THROW(m.emplace(1, "a"), std::bad_alloc);
  EXPECT_THROW(m.reserve(1000), std::bad_alloc);
  EXPECT_TRUE(m.empty());
  gate.fail = false;
  m.emplace(1, "a");
  EXPECT_EQ(m.at(1), "a");
}

TEST(HashTableGrowth, AFailedCopyIsFreedCleanly) {
  AllocationGate gate;
  GatedMap m(0, absl::Hash<int>(), std::equal_to<int>(),
             GatedAllocator<std::pair<const int, std::string>>(&gate));
  // Forty characters are too long for a string's inline buffer, so each element owns heap memory.
  for (int i = 0; i < 1000; ++i) m.emplace(i, std::string(40, 'a' + i % 26));
  gate.fail = true;
  EXPECT_THROW(GatedMap copy(m), std::bad_alloc);
  gate.fail = false;
  EXPECT_EQ(m.size(), 1000u);
}

// A key whose copy throws when told to.
struct Touchy {
  // Static, because the copies are made inside the table, where a test has no object to set it on.
  static inline bool refuse = false;
  int v;
  explicit Touchy(int x) : v(x) {}
  Touchy(const Touchy& o) : v(o.v) {
    if (refuse) throw std::runtime_error("refused");
  }
  Touchy& operator=(const Touchy&) = default;
  // Moves ignore `refuse`, so inserting a temporary or relocating elements never throws.
  Touchy(Touchy&&) noexcept = default;
  bool operator==(const Touchy& o) const { return v == o.v; }
  template <class H>
  friend H AbslHashValue(H h, const Touchy& t) {
    return H::combine(std::move(h), t.v);
  }
};

TEST(HashTableGrowth, AnElementThatCannotBeMadeGivesItsSlotBack) {
  absl::flat_hash_map<Touchy, std::string> flat;
  absl::flat_hash_set<Touchy> set;
  for (int i = 0; i < 100; ++i) {
    flat.try_emplace(Touchy(i), "v");
    set.insert(Touchy(i));
  }
  for (int round = 0; round < 50; ++round) {
    // A named const key forces the table to copy it, and keys 1000 to 1049 stay clear of the 0 to
    // 999 inserted for real.
    const Touchy key(1000 + round);
    Touchy::refuse = true;
    // The key is new, so its copy is what fails; fifty rounds let any slot not given back add up.
    EXPECT_THROW(flat.try_emplace(key, "lost"), std::runtime_error);
    EXPECT_THROW(flat[key], std::runtime_error);
    EXPECT_THROW(set.insert(key), std::runtime_error);
    Touchy::refuse = false;
    EXPECT_FALSE(flat.contains(key));
    EXPECT_FALSE(set.contains(key));
  }
  EXPECT_EQ(flat.size(), 100u);
  EXPECT_EQ(set.size(), 100u);
  // Growing from 100 to 1000 elements rehashes the tables, which would expose a slot still marked
  // as used without an element.
  for (int i = 100; i < 1000; ++i) {
    flat.try_emplace(Touchy(i), "v");
    set.insert(Touchy(i));
  }
  EXPECT_EQ(flat.size(), 1000u);
  EXPECT_EQ(set.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(flat.contains(Touchy(i)) && set.contains(Touchy(i)));
}

}  // namespace
}  // namespace tovlex
