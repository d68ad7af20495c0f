// The process-wide query thread pool and the parallel regions that run on it.
//
// The pool is built on first use (no thread exists before the first region) with a width taken
// from TOVLEX_QUERY_THREADS, else the processors available to the process. Its workers are named
// "tovlex-query-{i}". A region splits an index range into chunks, runs a callable per chunk on
// the pool and hands back the per-chunk results in chunk order, so a result never depends on
// scheduling. The first failure (any exception) wins: chunks that have not started yet are
// skipped, running chunks can poll Chunk::stopped(), and the failure is rethrown on the calling
// thread once the region has drained. A region started on a pool worker runs inside the pool
// (nested regions share the workers); when the pool cannot be built, regions run on the calling
// thread in chunk order. The pool is only as wide as the threads the process can start when it
// is built (a tight address-space or thread limit narrows it), and all its workers are started
// then: a worker the scheduler failed to start later would end the process.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/util/function_ref.h"

namespace tovlex::parallel {

// The failure of a region that stopped without a failure of its own to report.
inline constexpr std::string_view kRegionFailedText = "parallel region failed";
// The pool never grows beyond this many workers.
inline constexpr std::size_t kMaxPoolThreads = 65535;
// Stack of every pool worker.
inline constexpr std::size_t kPoolStackBytes = std::size_t{8} << 20;
// Address space beyond its stack that must be free for each worker before the pool starts it: a
// new thread's first allocations may reserve an allocator heap of its own (64 MiB with the C
// library's allocator).
inline constexpr std::size_t kPoolProbeSlackBytes = std::size_t{64} << 20;
// Under an address-space limit the pool's stacks take at most this share (1/n) of the room left
// when it is built.
inline constexpr std::size_t kPoolRoomShare = 4;

// The width the pool takes for a TOVLEX_QUERY_THREADS value (nullopt: unset or not text) on a
// machine with `available` processors (0: unknown). Malformed values and 0 fall back silently.
std::size_t pool_width(std::optional<std::string_view> setting, std::size_t available);

// Number of pool workers; builds the pool on the first call. 1 when the pool cannot be built.
std::size_t pool_size();
// Whether the pool exists (after pool_size() or a first region); false when it failed to build.
bool pool_available();
// True on a pool worker and on a caller while it runs a region.
bool in_pool();

// The usual chunk length for n items: ceil(n / (4 * pool_size())), at least 1.
std::size_t default_chunk_len(std::size_t n);

// One chunk of a region: the item range [begin, end) and its position among the chunks.
struct Chunk {
  std::size_t index = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  const std::atomic<bool>* failed = nullptr;

  std::size_t size() const { return end - begin; }
  // True once another chunk has failed; a long chunk may give up early (its result is dropped).
  bool stopped() const { return failed != nullptr && failed->load(std::memory_order_relaxed); }
};

namespace detail {

// Callables cross into the pool by reference, so the TBB side stays in one translation unit.
template <class Sig>
using FunctionRef = tovlex::FunctionRef<Sig>;

// Runs body(chunk_index) for every chunk index below n_chunks on the pool, skipping chunks once
// `failed` is set; rethrows the first failure.
void run_chunks(std::size_t n_chunks, std::atomic<bool>& failed,
                FunctionRef<void(std::size_t)> body);

template <class T>
using NonVoid = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class F, class... A>
NonVoid<std::invoke_result_t<F&, A...>> call_non_void(F& f, A&&... a) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, A...>>) {
    f(std::forward<A>(a)...);
    return {};
  } else {
    return f(std::forward<A>(a)...);
  }
}

}  // namespace detail

// Runs fn(const Chunk&) over [0, n) cut into chunks of `chunk_len` items (0: default_chunk_len)
// and returns the chunks' results in chunk order. fn must be safe to call concurrently.
template <class F>
auto run_region(std::size_t n, std::size_t chunk_len, F&& fn) {
  using R = std::invoke_result_t<F&, const Chunk&>;
  static_assert(!std::is_void_v<R>, "use for_each_chunk for chunks without a result");
  if (chunk_len == 0) chunk_len = default_chunk_len(n);
  const std::size_t n_chunks = n == 0 ? 0 : (n - 1) / chunk_len + 1;
  std::vector<std::optional<R>> slots(n_chunks);
  std::atomic<bool> failed{false};
  detail::run_chunks(n_chunks, failed, [&](std::size_t c) {
    Chunk chunk{c, c * chunk_len, std::min(n, (c + 1) * chunk_len), &failed};
    slots[c].emplace(fn(static_cast<const Chunk&>(chunk)));
  });
  std::vector<R> out;
  out.reserve(n_chunks);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

template <class F>
auto run_region(std::size_t n, F&& fn) {
  return run_region(n, 0, std::forward<F>(fn));
}

// Runs fn(const Chunk&) over the chunks of [0, n) without collecting results.
template <class F>
void for_each_chunk(std::size_t n, std::size_t chunk_len, F&& fn) {
  if (chunk_len == 0) chunk_len = default_chunk_len(n);
  const std::size_t n_chunks = n == 0 ? 0 : (n - 1) / chunk_len + 1;
  std::atomic<bool> failed{false};
  detail::run_chunks(n_chunks, failed, [&](std::size_t c) {
    Chunk chunk{c, c * chunk_len, std::min(n, (c + 1) * chunk_len), &failed};
    fn(static_cast<const Chunk&>(chunk));
  });
}

// Runs fn(i) for every i in [0, n); after a failure no further item starts.
template <class F>
void parallel_for(std::size_t n, F&& fn) {
  for_each_chunk(n, 0, [&](const Chunk& c) {
    for (std::size_t i = c.begin; i < c.end && !c.stopped(); ++i) fn(i);
  });
}

// Runs fn(i) for every i in [0, n) and returns the results in index order; after a failure no
// further item starts and the failure is rethrown.
template <class F>
auto collect(std::size_t n, F&& fn) {
  using R = std::invoke_result_t<F&, std::size_t>;
  auto parts = run_region(n, 0, [&](const Chunk& c) {
    std::vector<R> part;
    part.reserve(c.size());
    for (std::size_t i = c.begin; i < c.end && !c.stopped(); ++i) part.push_back(fn(i));
    return part;
  });
  std::vector<R> out;
  out.reserve(n);
  for (auto& p : parts) {
    for (auto& r : p) out.push_back(std::move(r));
  }
  return out;
}

// Runs a() and b() potentially in parallel and returns both results (std::monostate for void).
// When either fails the first failure is rethrown after both have ended.
template <class A, class B>
auto join(A&& a, B&& b) {
  using RA = detail::NonVoid<std::invoke_result_t<A&>>;
  using RB = detail::NonVoid<std::invoke_result_t<B&>>;
  std::optional<RA> ra;
  std::optional<RB> rb;
  std::atomic<bool> failed{false};
  detail::run_chunks(2, failed, [&](std::size_t c) {
    if (c == 0) {
      ra.emplace(detail::call_non_void(a));
    } else {
      rb.emplace(detail::call_non_void(b));
    }
  });
  return std::pair<RA, RB>(std::move(*ra), std::move(*rb));
}

// Sorts [first, last) by `less` (a strict weak order): runs sorted on the pool, then merged
// pairwise, each round's merges in parallel. Elements that compare equivalent may end up in any
// order, as with std::sort; small ranges and a pool of one sort on the calling thread.
template <class It, class Less = std::less<>>
void sort(It first, It last, Less less = {}) {
  const auto n = static_cast<std::size_t>(last - first);
  constexpr std::size_t kMinRun = std::size_t{1} << 15;
  const std::size_t width = n < 2 * kMinRun ? 1 : std::min(pool_size(), n / kMinRun);
  if (width <= 1) {
    std::sort(first, last, less);
    return;
  }
  const std::size_t run = (n + width - 1) / width;
  for_each_chunk(n, run, [&](const Chunk& c) {
    std::sort(first + static_cast<std::ptrdiff_t>(c.begin), first + static_cast<std::ptrdiff_t>(c.end), less);
  });
  for (std::size_t len = run; len < n; len *= 2) {
    const std::size_t pairs = (n + 2 * len - 1) / (2 * len);
    for_each_chunk(pairs, 1, [&](const Chunk& c) {
      const std::size_t lo = c.begin * 2 * len;
      const std::size_t mid = std::min(n, lo + len);
      const std::size_t hi = std::min(n, lo + 2 * len);
      if (mid < hi) {
        std::inplace_merge(first + static_cast<std::ptrdiff_t>(lo), first + static_cast<std::ptrdiff_t>(mid),
                           first + static_cast<std::ptrdiff_t>(hi), less);
      }
    });
  }
}

}  // namespace tovlex::parallel
