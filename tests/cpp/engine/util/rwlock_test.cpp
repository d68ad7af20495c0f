/*
 * Exercises poisoning on RwLock and Mutex: a guard whose scope is left by an exception marks the
 * lock, and later acquisitions throw InternalError unless they pass OnPoison::Tolerate. The tests
 * throw while a guard is held, catch outside its scope, then probe the lock from the same thread,
 * so each probe also depends on the earlier guard having let go. Readers poison only on request.
 */
#include "engine/util/rwlock.h"

#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/util/error.h"

namespace tovlex {
namespace {

using Cache = RwLock<std::map<int, std::string>>;

// The guard lives inside the try block, so unwinding destroys it before the handler runs; the
// entry under key 1 stays in the map.
void fail_while_writing(Cache& cache) {
  try {
    auto w = cache.write();
    (*w)[1] = "half";
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(RwLock, WriterFailingWhileHoldingPoisons) {
  Cache cache("test cache RwLock poisoned");
  { (*cache.write())[0] = "zero"; }
  EXPECT_FALSE(cache.poisoned());

  fail_while_writing(cache);
  EXPECT_TRUE(cache.poisoned());

  // Fatal by default, for readers and writers, with the lock's own text.
  try {
    cache.read();
    FAIL() << "read of a poisoned lock succeeded";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "test cache RwLock poisoned");
  }
  EXPECT_THROW(cache.write(), InternalError);
  EXPECT_THROW(cache.get_mut(), InternalError);

  // The failed acquisitions released the lock: a tolerant one still gets through.
  {
    auto r = cache.read(OnPoison::Tolerate);
    EXPECT_TRUE(r.poisoned());
    EXPECT_EQ(r->at(1), "half");
  }
  {
    auto w = cache.write(OnPoison::Tolerate);
    EXPECT_TRUE(w.poisoned());
    w->clear();
  }

  cache.clear_poison();
  EXPECT_FALSE(cache.poisoned());
  EXPECT_TRUE(cache.read()->empty());
}

TEST(RwLock, ReadersPoisonOnlyWhenAsked) {
  Cache cache;
  for (bool poison_on_unwind : {false, true}) {
    // Both rounds share one cache, so the flag is reset first; the expected state is then simply
    // the argument passed to read().
    cache.clear_poison();
    try {
      auto r = cache.read(OnPoison::Fail, poison_on_unwind);
      throw std::runtime_error("reader failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(cache.poisoned(), poison_on_unwind);
  }
}

struct TouchesLockInDestructor {
  Cache* cache;
  ~TouchesLockInDestructor() {
    // Runs during unwinding, but the guard's own scope ends normally: no poison.
    auto w = cache->write();
    (*w)[9] = "cleanup";
  }
};

TEST(RwLock, GuardTakenDuringUnwindingEndsCleanly) {
  Cache cache;
  try {
    // The destructor of t takes and drops a write guard while the exception is still in flight. A
    // guard that only asked whether some exception is active would poison the lock here.
    TouchesLockInDestructor t{&cache};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(cache.poisoned());
  EXPECT_EQ(cache.read()->at(9), "cleanup");
}

TEST(RwLock, SharedReadersAndMovedGuards) {
  RwLock<int> lock("unused", std::in_place, 41);
  auto r1 = lock.read();
  auto r2 = lock.read();  // readers share the lock
  EXPECT_EQ(*r1 + *r2, 82);
  r1.unlock();
  r2.unlock();

  auto w = lock.write();
  auto moved = std::move(w);
  EXPECT_FALSE(w.owns_lock());
  *moved += 1;
  // The guard must let go before the thread starts, because join() waits for a writer that needs
  // the lock. The value goes 41, 42, 43.
  moved.unlock();
  // A writer on another thread gets the lock, so everything was released exactly once.
  std::thread([&] { *lock.write() += 1; }).join();
  EXPECT_EQ(*lock.read(), 43);
}

TEST(Mutex, PoisonAndTolerance) {
  Mutex<std::string> ring("ring mutex poisoned");
  try {
    auto g = ring.lock();
    *g = "partial";
    throw EngineError::cypher_execution("boom");
  } catch (const EngineError&) {
  }
  EXPECT_TRUE(ring.poisoned());
  try {
    ring.lock();
    FAIL() << "lock of a poisoned mutex succeeded";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "ring mutex poisoned");
  }
  auto g = ring.lock(OnPoison::Tolerate);
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, "partial");
}

}  // namespace
}  // namespace tovlex
