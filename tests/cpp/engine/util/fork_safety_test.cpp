#include "engine/util/fork_safety.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/parallel.h"
#include "engine/util/rwlock.h"

namespace tovlex::fork_safety {
namespace {

using namespace std::chrono_literals;

// Forks; the child runs `body` and exits with its result (0 = pass). The parent waits at most
// ten seconds: a child stuck on a lock is killed and reported, never waited for forever.
int run_in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);  // a second guard inside the child
    _exit(body());
  }
  EXPECT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// A thread that takes `lock_it` and keeps it until released.
class Holder {
 public:
  explicit Holder(std::function<void()> lock_it, std::function<void()> unlock_it)
      : thread_([this, lock_it = std::move(lock_it), unlock_it = std::move(unlock_it)] {
          lock_it();
          held_.store(true);
          while (!release_.load()) std::this_thread::sleep_for(1ms);
          unlock_it();
        }) {
    while (!held_.load()) std::this_thread::sleep_for(1ms);
  }
  void release() { release_.store(true); }
  ~Holder() {
    release_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

TEST(ForkSafety, AForkWaitsForHeldLocksAndTheChildFindsThemFree) {
  std::mutex plain;
  std::shared_mutex shared_read;
  std::shared_mutex shared_write;
  Registration a = hold_across_fork(plain, Rank::Session);
  Registration b = hold_across_fork(shared_read, Rank::Cache);
  Registration c = hold_across_fork(shared_write, Rank::Binding);

  Holder h1([&] { plain.lock(); }, [&] { plain.unlock(); });
  Holder h2([&] { shared_read.lock_shared(); }, [&] { shared_read.unlock_shared(); });
  Holder h3([&] { shared_write.lock(); }, [&] { shared_write.unlock(); });
  // The holders let go a little later; the fork below waits for them instead of copying held
  // locks into the child.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    h1.release();
    h2.release();
    h3.release();
  });
  const int result = run_in_child([&] {
    if (!plain.try_lock()) return 1;
    if (!shared_read.try_lock()) return 2;
    if (!shared_write.try_lock()) return 3;
    plain.unlock();
    shared_read.unlock();
    shared_write.unlock();
    return 0;
  });
  releaser.join();
  EXPECT_EQ(result, 0);
  // The parent got every lock back.
  EXPECT_TRUE(plain.try_lock());
  plain.unlock();
  EXPECT_TRUE(shared_write.try_lock());
  shared_write.unlock();
}

TEST(ForkSafety, ARenewedLockIsNotWaitedForAndIsFreeInTheChild) {
  std::mutex gate;
  Registration r = renew_in_child(gate);
  // Held for the whole fork: a fork that waited for it would never happen.
  Holder holder([&] { gate.lock(); }, [&] { gate.unlock(); });
  EXPECT_EQ(run_in_child([&] {
              if (!gate.try_lock()) return 1;
              gate.unlock();
              return 0;
            }),
            0);
  EXPECT_FALSE(gate.try_lock());  // still the holder's in the parent
}

std::atomic<int> g_late_resets{0};
void count_late_reset() { g_late_resets.fetch_add(1); }

// A fork that waits for a held lock must not hold up registrations meanwhile: they are mostly
// made by a static's initialiser, and one kept waiting until the fork would be left half-done in
// the child. A lock registered then, and taken before the fork, is free in the child, and its
// reset runs there.
TEST(ForkSafety, RegistrationsDuringAForkDoNotWaitForIt) {
  g_late_resets.store(0);
  std::mutex early;
  Registration a = hold_across_fork(early, Rank::Cache);
  Holder holder([&] { early.lock(); }, [&] { early.unlock(); });
  const std::size_t before = registered_count();

  std::atomic<int> result{-3};
  std::thread forker([&] {
    result.store(run_in_child([&] {
      // The late lock was held by this process's main thread at the fork.
      return g_late_resets.load() == 1 ? 0 : 1;
    }));
  });
  // The fork is being prepared once its handler waits for the held lock.
  std::this_thread::sleep_for(100ms);
  std::mutex late;
  std::atomic<bool> registered{false};
  std::thread registrar([&] {
    Registration b = hold_across_fork(late, Rank::Binding);
    Registration c = reset_in_child(&count_late_reset);
    late.lock();
    registered.store(true);
    while (result.load() == -3) std::this_thread::sleep_for(1ms);
    late.unlock();
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!registered.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const bool registered_while_fork_waited = registered.load();
  holder.release();
  forker.join();
  registrar.join();
  EXPECT_TRUE(registered_while_fork_waited);
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(g_late_resets.load(), 0);  // not in the parent
  // Both registrations ended with their objects, whether or not they had joined the registry.
  EXPECT_EQ(registered_count(), before);
}

std::atomic<int> g_fork_test_resets{0};
void count_fork_test_reset() { g_fork_test_resets.fetch_add(1); }

TEST(ForkSafety, ResetsRunInTheChildOnly) {
  g_fork_test_resets.store(0);
  {
    Registration r = reset_in_child(&count_fork_test_reset);
    EXPECT_EQ(run_in_child([] { return g_fork_test_resets.load() == 1 ? 0 : 1; }), 0);
    EXPECT_EQ(g_fork_test_resets.load(), 0);
  }
  // Ended: not run any more.
  EXPECT_EQ(run_in_child([] { return g_fork_test_resets.load() == 0 ? 0 : 1; }), 0);
}

TEST(ForkSafety, RegistrationsEndWithTheirObjects) {
  std::mutex m;
  const std::size_t before = registered_count();
  {
    Registration r = hold_across_fork(m, Rank::Cache);
    EXPECT_EQ(registered_count(), before + 1);
    Registration moved = std::move(r);
    EXPECT_FALSE(r.active());
    EXPECT_TRUE(moved.active());
    EXPECT_EQ(registered_count(), before + 1);
  }
  EXPECT_EQ(registered_count(), before);
  // An ended registration is not taken at a fork: m may stay held meanwhile.
  std::lock_guard<std::mutex> held(m);
  EXPECT_EQ(run_in_child([] { return 0; }), 0);
}

TEST(ForkSafety, FamilyMembersAreWaitedForAndFreeInTheChildAndLeaveWithTheirObjects) {
  static LockFamily* family = new LockFamily(Rank::StoragePins);
  std::mutex plain;
  std::shared_mutex shared;
  std::mutex gone;
  LockFamily::Member a = family->join(plain);
  LockFamily::Member b = family->join(shared);
  {
    LockFamily::Member c = family->join(gone);
    EXPECT_EQ(family->member_count(), 3u);
    LockFamily::Member moved = std::move(c);
    EXPECT_EQ(family->member_count(), 3u);
  }
  EXPECT_EQ(family->member_count(), 2u);
  Holder h1([&] { plain.lock(); }, [&] { plain.unlock(); });
  Holder h2([&] { shared.lock_shared(); }, [&] { shared.unlock_shared(); });
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    h1.release();
    h2.release();
  });
  // A member that left is not taken: `gone` stays held meanwhile.
  std::lock_guard<std::mutex> held(gone);
  const int result = run_in_child([&] {
    if (!plain.try_lock()) return 1;
    if (!shared.try_lock()) return 2;
    // Members join and leave in the child too.
    std::mutex fresh;
    LockFamily::Member d = family->join(fresh);
    return family->member_count() == 3u ? 0 : 3;
  });
  releaser.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(plain.try_lock());
  plain.unlock();
  EXPECT_TRUE(shared.try_lock());
  shared.unlock();
}

// The lock types join by construction. A fork waits for a mutex's holder and for a writer, but
// not for readers: their holds do not exist in the child, where every lock is free.
TEST(ForkSafety, ForkSafeLocksAreFreeInTheChildAndTheForkWaitsOnlyForWriters) {
  ForkSafeMutex<Rank::GraphCaches> plain;
  ForkSafeSharedMutex<Rank::GraphIndexes> written;
  RwLock<int, ForkSafeSharedMutex<Rank::GraphCaches>> cache{"test cache poisoned"};
  Holder h1([&] { plain.lock(); }, [&] { plain.unlock(); });
  Holder h2([&] { written.lock(); }, [&] { written.unlock(); });
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    released.store(true);
    h1.release();
    h2.release();
  });
  // A reader that never lets go during the fork.
  auto reading = cache.read();
  const int result = run_in_child([&] {
    if (!plain.try_lock() || !written.try_lock()) return 1;
    auto w = cache.write();  // the parent's reader is not in the child
    *w = 7;
    return 0;
  });
  const bool waited = released.load();
  releaser.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(waited);
  EXPECT_EQ(*reading, 0);  // the parent kept its read
}

// A lock made while a fork waits for another is not held up by it (a static's initialiser may
// make one), and is free in the child.
TEST(ForkSafety, ForkSafeLocksMadeDuringAForkDoNotWaitForIt) {
  ForkSafeMutex<Rank::GraphCaches> early;
  Holder holder([&] { early.lock(); }, [&] { early.unlock(); });
  std::atomic<int> result{-3};
  std::thread forker([&] { result.store(run_in_child([] { return 0; })); });
  std::this_thread::sleep_for(100ms);
  std::atomic<bool> made{false};
  std::thread maker([&] {
    ForkSafeMutex<Rank::GraphCaches> late;
    ForkSafeSharedMutex<Rank::GraphCaches> late_shared;
    made.store(true);
    while (result.load() == -3) std::this_thread::sleep_for(1ms);
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!made.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const bool made_while_fork_waited = made.load();
  holder.release();
  forker.join();
  maker.join();
  EXPECT_TRUE(made_while_fork_waited);
  EXPECT_EQ(result.load(), 0);
}

TEST(ForkSafety, RegionsRunOnTheCallingThreadInAChildOfAProcessWithAPool) {
  // Build the pool and keep its workers busy while forking.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      parallel::parallel_for(10000, [](std::size_t) {});
    }
  });
  ASSERT_GE(parallel::pool_size(), 1u);
  const std::uint64_t generation = fork_generation();
  const int result = run_in_child([&] {
    if (fork_generation() != generation + 1) return 1;
    if (parallel::pool_available()) return 2;
    const std::thread::id self = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    std::vector<std::size_t> out = parallel::collect(5000, [&](std::size_t i) {
      if (std::this_thread::get_id() != self) elsewhere.store(true);
      return i * 2;
    });
    if (elsewhere.load()) return 3;
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (out[i] != i * 2) return 4;
    }
    return 0;
  });
  stop.store(true);
  busy.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(fork_generation(), generation);
}

}  // namespace
}  // namespace tovlex::fork_safety
