#include "engine/graph/embeddings/hnsw_phases.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>

#include "engine/util/parallel.h"

namespace tovlex {

namespace {

// How often a task that found no item left looks for the next phase before it sleeps: long
// enough to span the step between two phases, short enough not to take a busy core for long.
constexpr int kHnswPhaseSpins = 1 << 11;

inline void hnsw_phase_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The state one run shares between its tasks. `word` holds the open phase's number (high half)
// and the number of its items handed out (low half), so a task that read an older phase cannot
// take an item of a newer one: its exchange fails once the word has moved on.
struct HnswPhases {
  FunctionRef<std::optional<std::size_t>()> open;
  FunctionRef<void(std::size_t)> item;
  std::atomic<std::uint64_t> word{0};
  // The item count of the open phase, kept by the parity of its number: the count of the next
  // phase is written while a late task may still read the count of the phase before.
  std::atomic<std::uint64_t> counts[2] = {0, 0};
  std::atomic<std::uint64_t> done{0};
  // The number of the open phase once the tasks may see it; tasks sleep on it.
  std::atomic<std::uint32_t> opened{0};
  std::atomic<bool> over{false};
  std::atomic<bool> failed{false};
  // Written by the first failure alone, read once every task has returned.
  std::exception_ptr error;

  HnswPhases(FunctionRef<std::optional<std::size_t>()> o, FunctionRef<void(std::size_t)> i)
      : open(o), item(i) {}

  void fail() noexcept {
    if (!failed.exchange(true)) error = std::current_exception();
  }

  // Opens the phase after `phase`, whose items are all done: the first with items, or the end
  // (no phase left, or a failure).
  void advance(std::uint32_t phase) noexcept {
    std::uint64_t count = 0;
    bool end = failed.load(std::memory_order_relaxed);
    while (!end) {
      ++phase;
      try {
        const std::optional<std::size_t> next = open();
        if (!next) {
          end = true;
        } else {
          count = *next;
        }
      } catch (...) {
        fail();
        end = true;
      }
      if (end || count > 0) break;
    }
    if (end) {
      over.store(true, std::memory_order_release);
      ++phase;
    } else {
      done.store(0, std::memory_order_relaxed);
      counts[phase & 1].store(count, std::memory_order_relaxed);
      word.store(static_cast<std::uint64_t>(phase) << 32, std::memory_order_release);
    }
    opened.store(phase, std::memory_order_release);
    opened.notify_all();
  }

  // Returns once a phase after `phase` is open or the run is over.
  void wait_past(std::uint32_t phase) const noexcept {
    for (int spin = 0; spin < kHnswPhaseSpins; ++spin) {
      if (opened.load(std::memory_order_acquire) != phase) return;
      hnsw_phase_pause();
    }
    opened.wait(phase, std::memory_order_acquire);
  }

  void run_task() noexcept {
    for (;;) {
      if (over.load(std::memory_order_acquire)) return;
      std::uint64_t w = word.load(std::memory_order_acquire);
      const auto phase = static_cast<std::uint32_t>(w >> 32);
      const std::uint64_t taken = w & 0xFFFFFFFFULL;
      const std::uint64_t count = counts[phase & 1].load(std::memory_order_relaxed);
      if (taken >= count) {
        wait_past(phase);
        continue;
      }
      if (!word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
        continue;
      }
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          item(static_cast<std::size_t>(taken));
        } catch (...) {
          fail();
        }
      }
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == count) advance(phase);
    }
  }
};

}  // namespace

void hnsw_run_phases(FunctionRef<std::optional<std::size_t>()> open,
                     FunctionRef<void(std::size_t)> item) {
  HnswPhases run(open, item);
  run.advance(0);
  if (!run.over.load()) {
    const std::size_t tasks = std::max<std::size_t>(1, parallel::pool_size());
    parallel::for_each_chunk(tasks, 1, [&](const parallel::Chunk&) { run.run_task(); });
  }
  if (run.error) std::rethrow_exception(run.error);
}

}  // namespace tovlex
