#include "engine/util/alloc.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <memory>
#include <string>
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

// Running out of memory in a MiVector must fail like operator new, with std::bad_alloc that a
// statement reports, never by ending the process.
TEST(Alloc, MiAllocatorThrowsWhenItCannotServe) {
  MiAllocator<std::uint64_t> alloc;
  EXPECT_THROW((void)alloc.allocate(std::numeric_limits<std::size_t>::max() / 4), std::bad_alloc);
#if !defined(__SANITIZE_ADDRESS__)
  // A size that fits in size_t but no machine has (AddressSanitizer reports it instead).
  EXPECT_THROW((void)alloc.allocate(std::size_t{1} << 50), std::bad_alloc);
  MiVector<std::uint64_t> v(10, 1);
  EXPECT_THROW(v.reserve(std::size_t{1} << 50), std::bad_alloc);
  EXPECT_EQ(v.size(), 10u);
  EXPECT_EQ(v[9], 1u);
#endif
  struct alignas(64) Line {
    unsigned char bytes[64];
  };
  MiVector<Line> lines(3);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(lines.data()) % 64, 0u);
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

// A script of retirements and drops: 'm' makes and marks an object, 'd' destroys the oldest one
// alive, 'p' makes and destroys a plain object. Each drop records the delay its members were
// freed under: 0 where it released promptly.
std::vector<long> drop_delays(const std::string& script) {
  std::vector<std::unique_ptr<long>> seen;
  std::vector<std::unique_ptr<Retirable>> alive;
  std::size_t oldest = 0;
  std::vector<long> out;
  for (char step : script) {
    seen.push_back(std::make_unique<long>(-7));
    if (step == 'm') {
      alive.push_back(std::make_unique<Retirable>(seen.back().get()));
      alive.back()->mark.mark();
      alive.back()->mark.mark();  // counted once
    } else if (step == 'd') {
      long* where = alive.at(oldest)->recorder.seen;
      alive.at(oldest++).reset();
      out.push_back(*where);
    } else {
      { Retirable plain(seen.back().get()); }
      out.push_back(*seen.back());
    }
  }
  return out;
}

std::string repeat(const std::string& part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

TEST(Alloc, RetiredObjectsReleasePromptlyFromTheSixteenthDroppedInARow) {
  DelayRestorer restore;
  set_decommit_delay(25);
  const std::size_t base = retired_objects_alive();
  const std::size_t k = kRetiredRunForPromptRelease;
  ASSERT_EQ(k, 16u);
  const std::vector<long> slow(k - 1, 25);
  auto join = [](std::vector<long> a, const std::vector<long>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    std::string script;
    std::vector<long> delays;
  };
  const std::vector<Case> cases = {
      {"one", "md", {25}},
      {"fifteen in a row", repeat("m", 15) + repeat("d", 15), slow},
      {"sixteen in a row", repeat("m", 16) + repeat("d", 16), join(slow, {0})},
      {"a pile of forty", repeat("m", 40) + repeat("d", 40),
       join(slow, std::vector<long>(25, 0))},
      // A plain object freed amid a pile keeps the delay, and does not break the run.
      {"plain amid a pile", repeat("m", 20) + repeat("d", 16) + "pdddd",
       join(join(slow, {0}), {25, 0, 0, 0, 0})},
      // Retiring anything starts the count again: a rolling window never releases promptly.
      {"rolling window", repeat("m", 20) + repeat("md", 40) + "m" + repeat("d", 21),
       join(std::vector<long>(40, 25), join(slow, std::vector<long>(6, 0)))},
      {"snapshot around each write", repeat("md", 50), std::vector<long>(50, 25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(drop_delays(c.script), c.delays);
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
