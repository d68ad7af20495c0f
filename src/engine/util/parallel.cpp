#include "engine/util/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "engine/util/alloc.h"
#include "engine/util/env.h"
#include "engine/util/error.h"
#include "engine/util/fork_safety.h"
#include "engine/util/thread_start.h"

namespace tovlex::parallel {

namespace {

// Set while the thread works in the query arena: on workers by the observer, on a caller for the
// duration of the region it runs.
thread_local int t_pool_depth = 0;

// Names a worker after its slot when it joins the arena. Slot 0 is reserved for the thread that
// enters a region from outside, so workers occupy slots 1..N and get the names 0..N-1.
class NamingObserver final : public tbb::task_scheduler_observer {
 public:
  explicit NamingObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) {}

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    ++t_pool_depth;
    const int slot = tbb::this_task_arena::current_thread_index();
    if (slot < 1) return;
    std::string name = fmt::format("tovlex-query-{}", slot - 1);
    // The kernel keeps 15 bytes of a thread name.
    if (name.size() > 15) name.resize(15);
    pthread_setname_np(pthread_self(), name.c_str());
  }
  void on_scheduler_exit(bool is_worker) override {
    if (is_worker && t_pool_depth > 0) --t_pool_depth;
  }
};

// The scheduler's process-wide settings the pool needs, made before any worker starts and kept
// for the life of the process.
struct PoolControls {
  tbb::global_control parallelism;
  tbb::global_control stack;

  explicit PoolControls(std::size_t n)
      : // TBB caps its workers at the machine's width by default; a wider pool needs a higher
        // process-wide ceiling (one slot more for the caller).
        parallelism(tbb::global_control::max_allowed_parallelism,
                    std::max<std::size_t>(n + 1, tbb::global_control::active_value(
                                                     tbb::global_control::max_allowed_parallelism))),
        stack(tbb::global_control::thread_stack_size,
              std::max<std::size_t>(kPoolStackBytes, tbb::global_control::active_value(
                                                         tbb::global_control::thread_stack_size))) {}
};

struct Pool {
  std::size_t width;
  tbb::task_arena arena;
  NamingObserver observer;

  explicit Pool(std::size_t n) : width(n), arena(static_cast<int>(n + 1), 1), observer(arena) {
    arena.initialize();
    observer.observe(true);
  }
};

// How many more threads with a pool worker's stack the process can start right now, at most
// `wanted`: they are started for real (waiting until the count is known, then ending), so every
// limit that can refuse a thread counts, the address space and the number of threads alike.
// Each probe takes `slack` more address space than a worker's stack, for what a
// worker reserves when it starts, and fails when its first allocation is refused.
std::size_t startable_threads(std::size_t wanted, std::size_t slack) {
  constexpr std::size_t kProbeAllocationBytes = std::size_t{64} << 10;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::size_t failed = 0;
  } gate;
  auto wait_at_gate = [](void* arg) -> void* {
    auto* g = static_cast<Gate*>(arg);
    // The first allocation of a thread gives it a heap of its own where there is room for one;
    // a worker started later takes over the heap this probe leaves behind.
    void* first = std::malloc(kProbeAllocationBytes);
    std::unique_lock<std::mutex> lock(g->mu);
    if (first == nullptr) ++g->failed;
    g->cv.wait(lock, [g] { return g->open; });
    lock.unlock();
    std::free(first);
    return nullptr;
  };
  std::vector<pthread_t> started;
  try {
    started.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
      pthread_t t;
      if (try_start_pthread(t, kPoolStackBytes + slack, wait_at_gate, &gate) != 0) break;
      started.push_back(t);
    }
  } catch (const std::bad_alloc&) {
    // The threads started so far are counted.
  }
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    gate.open = true;
  }
  gate.cv.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  return started.size() - std::min(started.size(), gate.failed);
}

// How long the start of the pool's workers waits for them; one slow to come is not waited for
// beyond it.
constexpr std::chrono::seconds kWorkerStartBound{2};

// Makes the scheduler start `wanted` workers, at most two at a time, each start made on this
// thread; returns how many it started. The scheduler starts a worker when work first asks for
// one, and a worker it starts goes on to start the others the work asks for: a start refused
// there ends the process from inside the scheduler's thread. Work asked for by an arena two
// workers wide has both of its starts made on the thread asking, where a refusal is an
// exception; each pair then stays busy until all are started, so the next arena's work starts
// two more instead of waking these. Throws when a start is refused: the scheduler then owes a
// worker it never had, so the pool is not built at all (a narrower one would wait for it).
std::size_t start_workers_in_pairs(std::size_t wanted) {
  // Shared with the tasks and observers, which a refusal may leave behind past this function.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0;
    std::size_t left = 0;
    bool open = false;
  };
  // Counts the workers leaving a pair's arena: a worker leaves once it found the arena out of
  // work, when the arena no longer asks for workers.
  class Leaving final : public tbb::task_scheduler_observer {
   public:
    Leaving(tbb::task_arena& arena, std::shared_ptr<Gate> gate)
        : tbb::task_scheduler_observer(arena), gate_(std::move(gate)) {}
    void on_scheduler_exit(bool is_worker) override {
      if (!is_worker) return;
      std::lock_guard<std::mutex> lock(gate_->mu);
      ++gate_->left;
      gate_->cv.notify_all();
    }

   private:
    std::shared_ptr<Gate> gate_;
  };
  struct Pair {
    tbb::task_arena arena;
    Leaving leaving;
    Pair(int width, std::shared_ptr<Gate> gate) : arena(width, 0), leaving(arena, std::move(gate)) {
      arena.initialize();
      leaving.observe(true);
    }
  };
  auto gate = std::make_shared<Gate>();
  // The pairs stay for the life of the process (the pool is built once), where the leak checker
  // finds them: a worker still in a pair's arena may report its leaving later, and the
  // scheduler lets go of an observer of an arena whose worker start it refused only with the
  // arena.
  static auto* kept_pairs = new std::vector<std::unique_ptr<Pair>>();
  std::vector<std::unique_ptr<Pair>>& pairs = *kept_pairs;
  // Lets the pairs' workers go, and waits until they left the pairs' arenas: work the pool asks
  // for next then wakes them instead of starting more.
  auto release = [&] {
    std::unique_lock<std::mutex> lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
    const auto bound = std::chrono::steady_clock::now() + kWorkerStartBound;
    (void)gate->cv.wait_until(lock, bound, [&] { return gate->left >= gate->arrived; });
  };
  const auto give_up = std::chrono::steady_clock::now() + kWorkerStartBound;
  std::size_t started = 0;
  try {
    while (started < wanted) {
      const std::size_t two = std::min<std::size_t>(2, wanted - started);
      // Two slots, none kept for a caller: the arena asks for two workers.
      pairs.push_back(std::make_unique<Pair>(static_cast<int>(two), gate));
      for (std::size_t i = 0; i < two; ++i) {
        pairs.back()->arena.enqueue([gate] {
          std::unique_lock<std::mutex> lock(gate->mu);
          ++gate->arrived;
          gate->cv.notify_all();
          gate->cv.wait(lock, [&] { return gate->open; });
        });
      }
      started += two;
      // A worker looks for more to start as it comes up: the next pair is asked for only once
      // this one runs. A pair slow to come ends the growth (its workers are started).
      std::unique_lock<std::mutex> lock(gate->mu);
      if (!gate->cv.wait_until(lock, give_up, [&] { return gate->arrived >= started; })) break;
    }
  } catch (...) {
    release();
    throw;
  }
  release();
  return started;
}

// Has every worker of the pool join its arena once, right after they were started: they then
// idle between regions and are never started again. Every chunk of this region waits until all
// of them run at once, so each worker has to join; a worker slow to come is not waited for
// beyond a bound.
void start_all_workers(Pool& pool) {
  const std::size_t participants = pool.width + 1;
  std::atomic<std::size_t> arrived{0};
  const auto give_up = std::chrono::steady_clock::now() + kWorkerStartBound;
  pool.arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, participants, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          // A thread's first use of the thread-local state of a library loaded with this one
          // allocates it, and when that allocation fails the process ends. The observer took
          // this library's on entry; one exception thrown here takes the C++ runtime's, while
          // there is room, so a worker's first real exception (an allocation refused later,
          // say) travels as any other failure.
          try {
            throw std::bad_alloc();
          } catch (const std::bad_alloc&) {
          }
          arrived.fetch_add(r.size(), std::memory_order_acq_rel);
          while (arrived.load(std::memory_order_acquire) < participants &&
                 std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
          }
        },
        tbb::simple_partitioner());
  });
}

std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::thread::hardware_concurrency();
}

// A fork never takes its locks while the pool runs regions. A thread waiting for its region may
// run chunks of any other region in the pool (the scheduler hands a waiting thread whatever work
// is queued), and it may hold locks of its own graph meanwhile; a chunk of another graph may in
// turn wait for a lock the forking thread already took, and the fork would then wait for the
// waiting thread forever. So the fork's preparation first lets every region in the pool finish,
// and until the fork is done a new region runs on its calling thread, which never waits for
// anyone's chunks.
std::atomic<int> g_forks_waiting{0};
std::atomic<std::size_t> g_regions_in_pool{0};
// Regions the current thread runs in the pool (as their caller or nested in a chunk).
thread_local std::size_t t_regions_in_pool = 0;

void quiesce_pool_for_fork() {
  g_forks_waiting.fetch_add(1, std::memory_order_seq_cst);
  // A thread that forks from inside a region of its own waits only for the others.
  while (g_regions_in_pool.load(std::memory_order_seq_cst) > t_regions_in_pool) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}
void resume_pool_in_parent() { g_forks_waiting.fetch_sub(1, std::memory_order_seq_cst); }
void resume_pool_in_child() {
  // The pool stayed in the parent: every region here runs on its calling thread anyway.
  g_forks_waiting.store(0, std::memory_order_seq_cst);
  g_regions_in_pool.store(t_regions_in_pool, std::memory_order_seq_cst);
}

// Counts a region in the pool, unless a fork is waiting for the pool to come to rest.
class PoolEntry {
 public:
  PoolEntry() {
    g_regions_in_pool.fetch_add(1, std::memory_order_seq_cst);
    if (g_forks_waiting.load(std::memory_order_seq_cst) != 0) {
      g_regions_in_pool.fetch_sub(1, std::memory_order_seq_cst);
      return;
    }
    admitted_ = true;
    ++t_regions_in_pool;
  }
  ~PoolEntry() {
    if (!admitted_) return;
    --t_regions_in_pool;
    g_regions_in_pool.fetch_sub(1, std::memory_order_seq_cst);
  }
  PoolEntry(const PoolEntry&) = delete;
  PoolEntry& operator=(const PoolEntry&) = delete;
  bool admitted() const noexcept { return admitted_; }

 private:
  bool admitted_ = false;
};

std::once_flag g_pool_once;
std::atomic<Pool*> g_pool{nullptr};
std::atomic<bool> g_pool_built{false};
// The fork generation of the process that built (or began building) the pool.
std::atomic<std::uint64_t> g_pool_generation{0};

// True in a process forked after the pool was first asked for: the workers (and whatever state
// the pool's scheduler was in) stayed behind in the parent, so every region runs on its calling
// thread here, and no pool is built either (its scheduler may have been caught mid-way).
bool pool_left_behind() noexcept {
  return fork_safety::fork_generation() !=
         g_pool_generation.load(std::memory_order_relaxed);
}

Pool* query_pool() {
  static const bool generation_noted = [] {
    g_pool_generation.store(fork_safety::fork_generation(), std::memory_order_relaxed);
    return true;
  }();
  (void)generation_noted;
  if (pool_left_behind()) return nullptr;
  std::call_once(g_pool_once, [] {
    std::optional<std::string> setting = env_string("TOVLEX_QUERY_THREADS");
    std::size_t n = pool_width(setting ? std::optional<std::string_view>(*setting) : std::nullopt,
                               available_processors());
    // Under an address-space limit the C runtime's heaps are capped, so a worker costs its stack
    // and what the scheduler sets up for it. The pool takes at most a quarter of the room left,
    // leaving the rest to the data it works on and to the process's other threads (a pool that
    // took all the room there is would leave none, not even for its own workers' first steps).
    const std::optional<std::size_t> room = address_space_left();
    if (room) {
      fit_allocator_to_address_space();
      // One at least: the probe then tells whether a worker fits at all. (Short of room, the
      // process's next threads fared better after a probe had run than without one.)
      n = std::min(n, std::max<std::size_t>(1, *room / kPoolRoomShare / kPoolStackBytes));
    }
    // A pool as wide as the threads the process can still start (none: no pool).
    n = startable_threads(n, room ? 0 : kPoolProbeSlackBytes);
    try {
      if (n > 0) {
        // Never destroyed: workers idle between regions and live until the process exits. In
        // static storage, where the leak checker finds it, as it finds the pool through g_pool.
        alignas(PoolControls) static unsigned char controls[sizeof(PoolControls)];
        new (controls) PoolControls(n);
        // Under an address-space limit the room can run out between the probe and a worker's
        // start (a worker's own first steps take some, and other threads allocate meanwhile), so
        // the starts are made here, where a refusal is an exception. Without one only a thread
        // limit refuses a start, and the probe has just counted it: the scheduler starts them
        // (starting them in pairs costs later regions a little of their start).
        if (room) n = start_workers_in_pairs(n);
        // Never destroyed either, and kept in static storage too: a pool whose workers failed to
        // start stays as it is, without being used.
        alignas(Pool) static unsigned char pool_storage[sizeof(Pool)];
        auto* pool = new (pool_storage) Pool(n);
        start_all_workers(*pool);
        fork_safety::set_fork_quiesce(&quiesce_pool_for_fork, &resume_pool_in_parent,
                                      &resume_pool_in_child);
        g_pool.store(pool, std::memory_order_release);
      }
    } catch (...) {
      // Without a pool every region runs on its calling thread; results are the same.
      g_pool.store(nullptr, std::memory_order_release);
    }
    g_pool_built.store(true, std::memory_order_release);
  });
  return g_pool.load(std::memory_order_acquire);
}

struct FirstFailure {
  std::mutex mutex;
  std::exception_ptr error;

  void record(std::atomic<bool>& failed, std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!error) error = std::move(e);
    failed.store(true, std::memory_order_release);
  }
};

}  // namespace

std::size_t pool_width(std::optional<std::string_view> setting, std::size_t available) {
  std::size_t n = 0;
  if (setting) {
    if (auto v = parse_env_unsigned(*setting); v && *v > 0) {
      n = *v > kMaxPoolThreads ? kMaxPoolThreads : static_cast<std::size_t>(*v);
    }
  }
  if (n == 0) n = available == 0 ? 1 : available;
  return n > kMaxPoolThreads ? kMaxPoolThreads : n;
}

std::size_t pool_size() {
  Pool* p = query_pool();
  return p ? p->width : 1;
}

bool pool_available() {
  return g_pool_built.load(std::memory_order_acquire) &&
         g_pool.load(std::memory_order_acquire) != nullptr && !pool_left_behind();
}

bool in_pool() { return t_pool_depth > 0; }

std::size_t default_chunk_len(std::size_t n) {
  const std::size_t d = 4 * pool_size();
  const std::size_t len = d == 0 ? n : (n + d - 1) / d;
  return len == 0 ? 1 : len;
}

namespace detail {

void run_chunks(std::size_t n_chunks, std::atomic<bool>& failed,
                FunctionRef<void(std::size_t)> body) {
  if (n_chunks == 0) return;
  FirstFailure first;
  auto run_one = [&](std::size_t c) {
    if (failed.load(std::memory_order_acquire)) return;
    try {
      body(c);
    } catch (...) {
      first.record(failed, std::current_exception());
    }
  };

  struct Depth {
    Depth() { ++t_pool_depth; }
    ~Depth() { --t_pool_depth; }
  };
  Pool* pool = query_pool();
  std::optional<PoolEntry> entry;
  if (pool != nullptr && n_chunks > 1) entry.emplace();
  if (pool == nullptr || n_chunks == 1 || !entry->admitted()) {
    Depth depth;
    for (std::size_t c = 0; c < n_chunks; ++c) run_one(c);
  } else {
    // An isolated context: a failure in an enclosing region must not silently cancel this one
    // half-way (its caller would take a partial result for a complete one).
    tbb::task_group_context ctx(tbb::task_group_context::isolated);
    auto region = [&] {
      Depth depth;
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, n_chunks, 1),
          [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t c = r.begin(); c != r.end(); ++c) {
              run_one(c);
              // Stop handing out chunks that have not started.
              if (failed.load(std::memory_order_relaxed)) ctx.cancel_group_execution();
            }
          },
          tbb::simple_partitioner(), ctx);
    };
    pool->arena.execute(region);
  }

  if (failed.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(first.mutex);
    if (first.error) std::rethrow_exception(first.error);
    throw EngineError::cypher_execution(std::string(kRegionFailedText));
  }
}

}  // namespace detail

}  // namespace tovlex::parallel
