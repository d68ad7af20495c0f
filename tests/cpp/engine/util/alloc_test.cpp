#include "engine/util/alloc.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

// AddressSanitizer takes over mimalloc's memory, so ownership can't be observed under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanSeeOwner = false;
#else
constexpr bool kCanSeeOwner = true;
#endif

TEST(Alloc, MiVectorGrowsInTheMimallocHeap) {
  MiVector<std::uint64_t> v;
  for (std::uint64_t i = 0; i < 100000; ++i) v.push_back(i * 3);
  ASSERT_EQ(v.size(), 100000u);
  EXPECT_EQ(v[99999], 299997u);
  if (kCanSeeOwner) {
    EXPECT_TRUE(mi_owns(v.data()));
  }
  v.clear();
  v.shrink_to_fit();
  trim_memory();
}

TEST(Alloc, RawBlocks) {
  auto* z = static_cast<unsigned char*>(mi_alloc_zeroed(4096));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(z[i], 0) << i;
  std::memset(z, 7, 4096);
  z = static_cast<unsigned char*>(mi_resize(z, 1 << 20));  // contents survive a move
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[0], 7);
  EXPECT_EQ(z[4095], 7);
  if (kCanSeeOwner) {
    EXPECT_TRUE(mi_owns(z));
  }
  mi_release(z);

  for (std::size_t align : {64u, 4096u}) {
    void* p = mi_alloc_aligned_zeroed(1000, align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
    mi_release(p);
  }
}


// The decommit delay, as mimalloc reads it on every free.
long decommit_delay() {
#if MI_MALLOC_VERSION >= 210
  return ::mi_option_get(mi_option_purge_delay);
#else
  return ::mi_option_get(mi_option_decommit_delay);
#endif
}

void set_decommit_delay(long value) {
#if MI_MALLOC_VERSION >= 210
  ::mi_option_set(mi_option_purge_delay, value);
#else
  ::mi_option_set(mi_option_decommit_delay, value);
#endif
}

// Puts the delay back to what it was whatever a test did with it.
struct DelayRestorer {
  long saved = decommit_delay();
  ~DelayRestorer() { set_decommit_delay(saved); }
};

TEST(Alloc, PromptReleaseLowersTheDelayWhileAnyScopeIsOpen) {
  DelayRestorer restore;
  struct Case {
    long delay;
    long inside;
  };
  // A delay already at zero, or turned off (negative), is left as it is.
  for (const Case c : {Case{25, 0}, Case{500, 0}, Case{0, 0}, Case{-1, -1}}) {
    SCOPED_TRACE(c.delay);
    set_decommit_delay(c.delay);
    ASSERT_FALSE(prompt_release_active());
    {
      auto outer = std::make_unique<PromptRelease>();
      EXPECT_EQ(decommit_delay(), c.inside);
      {
        PromptRelease inner;
        EXPECT_EQ(decommit_delay(), c.inside);
        outer.reset();  // scopes may close in any order
        EXPECT_EQ(decommit_delay(), c.inside);
        EXPECT_TRUE(prompt_release_active());
      }
      EXPECT_FALSE(prompt_release_active());
      EXPECT_EQ(decommit_delay(), c.delay);
    }
    trim_memory();  // opens a scope of its own and closes it
    EXPECT_EQ(decommit_delay(), c.delay);
  }
}

TEST(Alloc, PromptReleaseScopesFromManyThreadsRestoreTheDelay) {
  DelayRestorer restore;
  set_decommit_delay(25);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) {
        PromptRelease scope;
        EXPECT_EQ(decommit_delay(), 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(prompt_release_active());
  EXPECT_EQ(decommit_delay(), 25);
}

// An object that records the decommit delay its members were freed under. The mark comes first,
// so it outlives the recorder, as a graph's mark outlives its other members.
struct Retirable {
  RetiredMark mark;
  struct Recorder {
    long* seen;
    ~Recorder() { *seen = decommit_delay(); }
  } recorder;
  explicit Retirable(long* seen) : recorder{seen} {}
  ~Retirable() { mark.begin_destroy(); }
};

TEST(Alloc, RetiredObjectsFreePromptlyOnlyOnceEnoughOfThemPiledUp) {
  DelayRestorer restore;
  set_decommit_delay(25);
  // The pile counts as gone only when no retired object is left anywhere in the process.
  ASSERT_EQ(retired_objects_alive(), 0u);
  const std::size_t base = 0;
  struct Case {
    std::size_t pile;
    long delay_seen;
  };
  const std::size_t k = kRetiredPileForPromptRelease;
  for (const Case c : {Case{1, 25}, Case{k - 1, 25}, Case{k, 0}, Case{k * 4, 0}, Case{2, 25}}) {
    SCOPED_TRACE(c.pile);
    std::vector<long> seen(c.pile, -7);
    std::vector<std::unique_ptr<Retirable>> pile;
    for (std::size_t i = 0; i < c.pile; ++i) {
      pile.push_back(std::make_unique<Retirable>(&seen[i]));
      pile.back()->mark.mark();
      pile.back()->mark.mark();  // counted once
    }
    EXPECT_EQ(retired_objects_alive(), base + c.pile);
    // A plain object freed meanwhile keeps the delay, pile or not.
    long plain_seen = -7;
    { Retirable plain(&plain_seen); }
    EXPECT_EQ(plain_seen, 25);
    // Every member of the pile, down to the last, is freed the same way.
    pile.clear();
    for (std::size_t i = 0; i < c.pile; ++i) EXPECT_EQ(seen[i], c.delay_seen) << i;
    EXPECT_EQ(retired_objects_alive(), base);
    EXPECT_EQ(decommit_delay(), 25);
  }
}

TEST(Alloc, CopiesOfARetiredObjectAreNotRetired) {
  const std::size_t base = retired_objects_alive();
  RetiredMark original;
  original.mark();
  RetiredMark copied(original);
  RetiredMark moved(std::move(copied));
  EXPECT_TRUE(original.marked());
  EXPECT_FALSE(copied.marked());
  EXPECT_FALSE(moved.marked());
  EXPECT_EQ(retired_objects_alive(), base + 1);
}

}  // namespace
}  // namespace tovlex
