#include "engine/util/arc.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

struct Counted {
  static inline std::atomic<int> live{0};
  int v;
  explicit Counted(int x) : v(x) { ++live; }
  Counted(const Counted& o) : v(o.v) { ++live; }
  ~Counted() { --live; }
};

TEST(Arc, CountsAndDestroysOnce) {
  {
    auto a = make_arc<Counted>(7);
    EXPECT_EQ(a.strong_count(), 1u);
    {
      Arc<Counted> b = a;
      EXPECT_EQ(a.strong_count(), 2u);
      EXPECT_TRUE(Arc<Counted>::ptr_eq(a, b));
      Arc<Counted> c = std::move(b);
      EXPECT_FALSE(b);
      EXPECT_EQ(a.strong_count(), 2u);
    }
    EXPECT_EQ(a.strong_count(), 1u);
    EXPECT_EQ(Counted::live.load(), 1);
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(Arc, GetMutOnlyForSoleHolderWithoutWeak) {
  auto a = make_arc<int>(1);
  EXPECT_NE(a.get_mut(), nullptr);
  Arc<int> b = a;
  EXPECT_EQ(a.get_mut(), nullptr);
  b.reset();
  EXPECT_NE(a.get_mut(), nullptr);
  Weak<int> w = downgrade(a);
  EXPECT_EQ(a.get_mut(), nullptr) << "a weak holder could still upgrade and see the change";
  w = Weak<int>();
  EXPECT_NE(a.get_mut(), nullptr);
}

TEST(Arc, MakeMutClonesOnlyWhenShared) {
  auto a = make_arc<Counted>(1);
  Counted* before = a.get();
  a.make_mut().v = 2;
  EXPECT_EQ(a.get(), before) << "unique value must not be cloned";

  Arc<Counted> b = a;
  a.make_mut().v = 3;
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->v, 3);
  EXPECT_EQ(b->v, 2) << "the other holder must keep the old value";
  EXPECT_EQ(b.strong_count(), 1u);
}

TEST(Arc, WeakUpgradeFailsAfterLastStrongDrops) {
  Weak<Counted> w;
  {
    auto a = make_arc<Counted>(5);
    w = downgrade(a);
    auto up = w.lock();
    ASSERT_TRUE(up);
    EXPECT_EQ(up->v, 5);
    EXPECT_EQ(a.weak_count(), 1u);
  }
  EXPECT_TRUE(w.expired());
  EXPECT_FALSE(w.lock());
  EXPECT_EQ(Counted::live.load(), 0);
}

// Copy-on-write under contention: a writer that believes it holds the only reference must really
// be alone. Threads clone, upgrade weak handles and write through make_mut; any write that lands
// in an object another thread can still see shows up as a torn pair.
TEST(Arc, ConcurrentCopyOnWriteNeverHandsOutSharedValueAsUnique) {
  struct Pair {
    long a = 0, b = 0;
  };
  auto shared = make_arc<Pair>();
  Weak<Pair> weak = downgrade(shared);
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        Arc<Pair> mine = (t % 2 == 0) ? shared : weak.lock();
        if (!mine) continue;
        Pair& p = mine.make_mut();
        p.a = i;
        p.b = i;
        if (p.a != p.b) torn = true;
        // Read back what the snapshot looks like to everyone.
        Arc<Pair> look = shared;
        if (look->a != look->b) torn = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(shared->a, 0) << "the original shared object was modified in place";
}

}  // namespace
}  // namespace tovlex
