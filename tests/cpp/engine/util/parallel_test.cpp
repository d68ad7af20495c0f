#include "engine/util/parallel.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include "engine/util/alloc.h"
#include "engine/util/error.h"

namespace tovlex::parallel {
namespace {

void random_pause(std::size_t seed) {
  std::minstd_rand rng(static_cast<unsigned>(seed * 7919 + 1));
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
}

TEST(Parallel, PoolWidthFromSetting) {
  struct Case {
    std::optional<std::string_view> setting;
    std::size_t available;
    std::size_t expected;
  };
  const Case cases[] = {
      {"4", 8, 4},
      {"  4  ", 8, 4},
      {"\t4\n", 8, 4},
      {"\xC2\xA0" "5\xE3\x80\x80", 8, 5},  // no-break space, ideographic space
      {"+8", 2, 8},
      {"100000", 8, kMaxPoolThreads},
      {"18446744073709551615", 8, kMaxPoolThreads},
      // Everything below falls back to the available processors.
      {std::nullopt, 8, 8},
      {"0", 8, 8},
      {"-2", 8, 8},
      {"4x", 8, 8},
      {"", 8, 8},
      {"+", 8, 8},
      {"++4", 8, 8},
      {"4 4", 8, 8},
      {"99999999999999999999", 8, 8},
      {"\xFF" "4", 8, 8},
      {"0", 0, 1},  // unknown processor count
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pool_width(c.setting, c.available), c.expected)
        << "setting '" << c.setting.value_or("<unset>") << "'";
  }
}

TEST(Parallel, WidthIsFixedAtFirstUse) {
  const std::size_t width = pool_size();
  EXPECT_TRUE(pool_available());
  EXPECT_GE(width, 1u);
  const char* old = std::getenv("TOVLEX_QUERY_THREADS");
  const std::string saved = old ? old : "";
  ::setenv("TOVLEX_QUERY_THREADS", width == 3 ? "5" : "3", 1);
  EXPECT_EQ(pool_size(), width);
  if (old) {
    ::setenv("TOVLEX_QUERY_THREADS", saved.c_str(), 1);
  } else {
    ::unsetenv("TOVLEX_QUERY_THREADS");
  }
}

TEST(Parallel, ChunkResultsComeBackInChunkOrder) {
  const std::size_t n = 997;
  auto parts = run_region(n, 13, [](const Chunk& c) {
    random_pause(c.index);
    std::vector<std::size_t> items(c.size());
    std::iota(items.begin(), items.end(), c.begin);
    return items;
  });
  ASSERT_EQ(parts.size(), (n + 12) / 13);
  std::vector<std::size_t> flat;
  for (auto& p : parts) flat.insert(flat.end(), p.begin(), p.end());
  std::vector<std::size_t> expected(n);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(flat, expected);

  auto squares = collect(n, [](std::size_t i) {
    if (i % 97 == 0) random_pause(i);
    return i * i;
  });
  ASSERT_EQ(squares.size(), n);
  for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(squares[i], i * i);
}

TEST(Parallel, EmptyAndSingleItemRegions) {
  int calls = 0;
  auto none = run_region(0, [&](const Chunk&) { return ++calls; });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(collect(0, [](std::size_t i) { return i; }).empty());

  auto one = run_region(1, [](const Chunk& c) { return c.end - c.begin; });
  EXPECT_EQ(one, std::vector<std::size_t>{1});
  EXPECT_GE(default_chunk_len(0), 1u);
}

TEST(Parallel, FirstFailureIsRethrownWithItsTypeAndStopsWork) {
  // Each case throws a different kind of failure from one chunk; the caller must get it
  // unchanged, and chunks not yet started when it was recorded must never start.
  struct Case {
    std::function<void()> fail;
    std::function<void(std::exception_ptr)> check;
  };
  const Case cases[] = {
      {[] { throw EngineError::cypher_execution("chunk failed"); },
       [](std::exception_ptr p) {
         try {
           std::rethrow_exception(p);
         } catch (const EngineError& e) {
           EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
           EXPECT_EQ(e.message(), "chunk failed");
         }
       }},
      {[] { throw InternalError("here", "broken invariant"); },
       [](std::exception_ptr p) {
         try {
           std::rethrow_exception(p);
         } catch (const InternalError& e) {
           EXPECT_EQ(e.message(), "broken invariant");
         }
       }},
      {[] { throw std::runtime_error("plain failure"); },
       [](std::exception_ptr p) {
         try {
           std::rethrow_exception(p);
         } catch (const std::runtime_error& e) {
           EXPECT_STREQ(e.what(), "plain failure");
         }
       }},
  };
  const std::size_t n_chunks = 4000;
  for (const Case& c : cases) {
    std::atomic<std::size_t> started{0};
    std::exception_ptr caught;
    try {
      run_region(n_chunks, 1, [&](const Chunk& chunk) {
        started.fetch_add(1);
        if (chunk.index == 3) c.fail();
        for (int spin = 0; spin < 20 && !chunk.stopped(); ++spin) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        return chunk.index;
      });
    } catch (...) {
      caught = std::current_exception();
    }
    ASSERT_TRUE(caught) << "the region reported success";
    c.check(caught);
    EXPECT_LT(started.load(), n_chunks / 2);
  }
}

TEST(Parallel, OnlyTheFirstOfSeveralFailuresSurvives) {
  std::atomic<int> failures{0};
  try {
    run_region(64, 1, [&](const Chunk& c) -> int {
      failures.fetch_add(1);
      throw EngineError::cypher_execution("failure " + std::to_string(c.index));
    });
    FAIL() << "no failure";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.message().rfind("failure ", 0), 0u);
  }
  EXPECT_GE(failures.load(), 1);
}

TEST(Parallel, NestedRegionsDoNotDeadlock) {
  // Every outer chunk runs inner regions on the same pool, two levels deep.
  auto outer = run_region(64, 1, [](const Chunk& oc) {
    auto inner = collect(200, [&](std::size_t i) {
      auto leaf = collect(8, [&](std::size_t j) { return oc.index + i + j; });
      return std::accumulate(leaf.begin(), leaf.end(), std::size_t{0});
    });
    EXPECT_TRUE(in_pool());
    return std::accumulate(inner.begin(), inner.end(), std::size_t{0});
  });
  ASSERT_EQ(outer.size(), 64u);
  for (std::size_t o = 0; o < 64; ++o) {
    std::size_t expected = 0;
    for (std::size_t i = 0; i < 200; ++i)
      for (std::size_t j = 0; j < 8; ++j) expected += o + i + j;
    EXPECT_EQ(outer[o], expected);
  }
  EXPECT_FALSE(in_pool());
}

TEST(Parallel, FailureInsideNestedRegionReachesTheOuterCaller) {
  EXPECT_THROW(run_region(16, 1,
                          [](const Chunk& oc) {
                            return collect(100, [&](std::size_t i) -> int {
                              if (oc.index == 5 && i == 42) throw InternalError("x", "inner");
                              return 0;
                            });
                          }),
               InternalError);
  // The pool stays usable afterwards.
  EXPECT_EQ(collect(3, [](std::size_t i) { return i; }), (std::vector<std::size_t>{0, 1, 2}));
}

TEST(Parallel, JoinReturnsBothResultsAndRethrowsFailures) {
  auto [a, b] = join([] { return 1; }, [] { return std::string("two"); });
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, "two");

  int side = 0;
  auto [v, w] = join([&] { side = 7; }, [] { return 3; });
  (void)v;
  EXPECT_EQ(side, 7);
  EXPECT_EQ(w, 3);

  EXPECT_THROW(join([] { return 1; }, []() -> int { throw EngineError::cancelled(); }),
               EngineError);
}

TEST(Parallel, ParallelForVisitsEveryIndexOnce) {
  std::vector<std::atomic<int>> hits(5000);
  parallel_for(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(Parallel, WorkersAreNamedAfterTheirIndex) {
  const std::size_t width = pool_size();
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mu;
  std::set<std::string> worker_names;
  std::set<std::string> proc_names;
  run_region(8 * width + 8, 1, [&](const Chunk&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (std::this_thread::get_id() != caller) {
      std::lock_guard<std::mutex> lock(mu);
      worker_names.insert(thread_name());
    }
    return 0;
  });
  // The names are visible to the outside world too. Read them once the region is over, when
  // every worker that took part exists (workers outlive the region).
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    proc_names.insert(name);
  }
  ASSERT_FALSE(worker_names.empty()) << "no worker took part";
  const std::string prefix = "tovlex-query-";
  for (const std::string& name : worker_names) {
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    const std::string index = name.substr(prefix.size());
    ASSERT_FALSE(index.empty()) << name;
    ASSERT_EQ(index.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_LT(std::stoul(index), width) << name;
    EXPECT_EQ(proc_names.count(name), 1u) << name;
  }
}

// The pool is built once per process, so each case runs in a process of its own: this test
// binary run again for this test alone, told the case by the environment.
constexpr const char* kRefusedStartCase = "TOVLEX_TEST_REFUSED_WORKER_START";

// Worker starts the system refuses while the pool is built: the scheduler's stacks (set by a
// host, say) are far larger than the room left, which the pool's own probe of its threads does
// not see. The first start refused, or the second of a pair: the process goes on without a pool
// and every region answers on its calling thread.
TEST(Parallel, WorkerStartsRefusedWhileThePoolIsBuiltLeaveThePoolOutAndTheProcessAnswering) {
  if (const char* which = std::getenv(kRefusedStartCase)) {
    std::size_t room_mib = 0, stack_mib = 0;
    ASSERT_EQ(std::sscanf(which, "%zu/%zu", &room_mib, &stack_mib), 2) << which;
    tbb::global_control stack(tbb::global_control::thread_stack_size, stack_mib << 20);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit capped = old;
    capped.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0) << "a cap below the mappings is refused";
    // address_space_left() reads the mappings against the limit: none at all here.
    ASSERT_EQ(address_space_left(), std::optional<std::size_t>(0));
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    capped.rlim_cur = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + (room_mib << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
    const std::size_t width = pool_size();
    std::vector<std::size_t> squares;
    bool answered = true;
    try {
      squares = collect(1000, [](std::size_t i) { return i * i; });
    } catch (const std::bad_alloc&) {
      answered = false;
    }
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    EXPECT_EQ(width, 1u);
    EXPECT_FALSE(pool_available());
    ASSERT_TRUE(answered);
    ASSERT_EQ(squares.size(), 1000u);
    for (std::size_t i = 0; i < squares.size(); ++i) ASSERT_EQ(squares[i], i * i) << i;
    return;
  }
  const std::string filter =
      "--gtest_filter=Parallel.WorkerStartsRefusedWhileThePoolIsBuiltLeaveThePoolOutAndTheProcessAnswering";
  // Room (in MiB) for the pool's probe and a first worker with a 48 MiB stack, not for a second
  // stack: the second start of the first pair is refused, whether or not the first worker has
  // taken its heap from the C library's allocator yet (how soon it does depends on the machine's
  // load, so the room must not count on it). Then room for the probe and no 28 MiB stack: the
  // first start.
  constexpr const char* kSecondOfAPairRefused = "80/48";
  for (const char* which : {kSecondOfAPairRefused, "64/28"}) {
    const pid_t pid = fork();
    if (pid == 0) {
      setenv(kRefusedStartCase, which, 1);
      // A pool as wide on every machine: on one of two cores a pool of two fits the room.
      setenv("TOVLEX_QUERY_THREADS", "8", 1);
      execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), "--gtest_brief=1",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << which << ": " << (WIFSIGNALED(status) ? "ended by signal " : "exit status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
}

}  // namespace
}  // namespace tovlex::parallel

// The pool's sort gives std::sort's order: runs of every length against the merge rounds
// (an odd number of runs, a last run shorter than the others), keys repeated across runs.
TEST(Parallel, SortMatchesTheSerialSort) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{65537},
                              std::size_t{200003}, std::size_t{1} << 20}) {
    std::vector<std::pair<std::string, std::uint32_t>> items;
    items.reserve(n);
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      items.emplace_back("k" + std::to_string(x % (n / 3 + 1)), static_cast<std::uint32_t>(x % 7));
    }
    auto expected = items;
    std::sort(expected.begin(), expected.end());
    tovlex::parallel::sort(items.begin(), items.end());
    EXPECT_EQ(items, expected) << n;
  }
  std::vector<int> desc(300000);
  for (std::size_t i = 0; i < desc.size(); ++i) desc[i] = static_cast<int>(desc.size() - i);
  tovlex::parallel::sort(desc.begin(), desc.end(), std::less<>{});
  EXPECT_TRUE(std::is_sorted(desc.begin(), desc.end()));
}
