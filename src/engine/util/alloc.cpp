#include "engine/util/alloc.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>

#include "engine/util/fork_safety.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovlex {

namespace {

std::atomic<std::uint64_t> g_memory_trims{0};
// The cap on the C runtime's heaps this library has set; 0: none.
std::atomic<std::size_t> g_heap_cap{0};

// mimalloc's decommit delay. Headers from 2.1 on call it the purge delay; both releases keep it
// at the same place in the option table.
#if MI_MALLOC_VERSION >= 210
constexpr mi_option_t kDecommitDelay = mi_option_purge_delay;
#else
constexpr mi_option_t kDecommitDelay = mi_option_decommit_delay;
#endif

struct PromptReleaseState {
  std::mutex mu;
  std::size_t open = 0;
  long saved_delay = 0;
  bool lowered = false;
  fork_safety::Registration mu_fork;
  fork_safety::Registration reset_fork;
};

void reset_prompt_release_in_child();

// Never destroyed: graphs may still be freed by static destructors at exit.
PromptReleaseState& prompt_release_state() {
  // In static storage: the scopes open and close in noexcept functions, which must not
  // allocate (a registration that finds no memory is handed over without any).
  static PromptReleaseState* state = [] {
    alignas(PromptReleaseState) static unsigned char storage[sizeof(PromptReleaseState)];
    auto* st = new (storage) PromptReleaseState();
    st->mu_fork = fork_safety::hold_across_fork(st->mu, fork_safety::Rank::Cache);
    st->reset_fork = fork_safety::reset_in_child(&reset_prompt_release_in_child);
    return st;
  }();
  return *state;
}

// The threads whose scopes were open at the fork do not exist in the child and will never close
// them: the child starts with the delay it had before they opened.
void reset_prompt_release_in_child() {
  PromptReleaseState& st = prompt_release_state();
  if (st.lowered) ::mi_option_set(kDecommitDelay, st.saved_delay);
  st.lowered = false;
  st.open = 0;
}

struct RetiredPile {
  std::mutex mu;
  std::size_t alive = 0;
  // Marked objects destroyed since an object was last marked.
  std::size_t run = 0;
  fork_safety::Registration mu_fork;
};

RetiredPile& retired_pile() {
  static RetiredPile* pile = [] {
    alignas(RetiredPile) static unsigned char storage[sizeof(RetiredPile)];
    auto* p = new (storage) RetiredPile();
    p->mu_fork = fork_safety::hold_across_fork(p->mu, fork_safety::Rank::Cache);
    return p;
  }();
  return *pile;
}

void open_prompt_release() noexcept {
  PromptReleaseState& st = prompt_release_state();
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.open++ > 0) return;
  st.saved_delay = ::mi_option_get(kDecommitDelay);
  st.lowered = st.saved_delay > 0;
  if (st.lowered) ::mi_option_set(kDecommitDelay, 0);
}

void close_prompt_release() noexcept {
  PromptReleaseState& st = prompt_release_state();
  std::lock_guard<std::mutex> lock(st.mu);
  // Zero only in a forked child whose reset already closed every scope.
  if (st.open == 0) return;
  if (--st.open > 0) return;
  if (st.lowered) ::mi_option_set(kDecommitDelay, st.saved_delay);
  st.lowered = false;
}

}  // namespace

void favour_block_reuse_for_short_process() noexcept {
#if defined(__GLIBC__)
  // 32 MiB is the highest mapping threshold the C runtime takes on 64-bit systems. A refusal
  // leaves the defaults, which only cost time.
  (void)::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  (void)::mallopt(M_ARENA_MAX, 1);
  g_heap_cap.store(1, std::memory_order_relaxed);
#endif
}

std::optional<std::size_t> address_space_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::size_t> address_space_left() noexcept {
  const std::optional<std::size_t> limit = address_space_limit();
  if (!limit) return std::nullopt;
  // The first figure of statm is the size of every mapping, in pages: what the limit counts.
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof(text) - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  std::size_t pages = 0;
  ssize_t i = 0;
  for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
    pages = pages * 10 + static_cast<std::size_t>(text[i] - '0');
  }
  if (i == 0) return std::nullopt;
  const std::size_t mapped = pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return *limit > mapped ? *limit - mapped : 0;
}

std::size_t threads_fitting_address_space(std::size_t wanted, std::size_t per_thread,
                                          std::size_t share) noexcept {
  const std::optional<std::size_t> limit = address_space_limit();
  if (!limit || per_thread == 0 || share == 0) return wanted;
  const std::size_t fit = *limit / share / per_thread;
  return std::max<std::size_t>(1, std::min(wanted, fit));
}

void fit_allocator_to_address_space() noexcept {
#if defined(__GLIBC__)
  const std::optional<std::size_t> limit = address_space_limit();
  if (!limit) return;
  // At most an eighth of the limit in heaps: 2 under 1 GiB, 8 under 4 GiB, at least one. A cap
  // set before (a lower limit then, or a short process's single heap) is never raised.
  std::size_t heaps = std::max<std::size_t>(1, *limit / 8 / kAllocatorHeapBytes);
  heaps = std::min<std::size_t>(heaps, 1 << 20);
  std::size_t current = g_heap_cap.load(std::memory_order_relaxed);
  while ((current == 0 || heaps < current) &&
         !g_heap_cap.compare_exchange_weak(current, heaps, std::memory_order_relaxed)) {
  }
  if (current != 0 && current <= heaps) return;
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(heaps));
#endif
}

namespace {
// Before any thread of the library starts.
[[maybe_unused]] const bool g_allocator_fitted = (fit_allocator_to_address_space(), true);
}  // namespace

PromptRelease::PromptRelease() noexcept { open_prompt_release(); }

PromptRelease::~PromptRelease() { close_prompt_release(); }

bool prompt_release_active() noexcept {
  PromptReleaseState& st = prompt_release_state();
  std::lock_guard<std::mutex> lock(st.mu);
  return st.open > 0;
}

void RetiredMark::mark() const noexcept {
  RetiredPile& pile = retired_pile();
  std::lock_guard<std::mutex> lock(pile.mu);
  if (marked_.exchange(true, std::memory_order_acq_rel)) return;
  ++pile.alive;
  pile.run = 0;
}

void RetiredMark::begin_destroy() noexcept {
  if (releasing_ || !marked()) return;
  bool prompt = false;
  {
    RetiredPile& pile = retired_pile();
    std::lock_guard<std::mutex> lock(pile.mu);
    prompt = pile.run + 1 >= kRetiredRunForPromptRelease;
  }
  if (!prompt) return;
  open_prompt_release();
  releasing_ = true;
}

RetiredMark::~RetiredMark() {
  if (releasing_) {
    close_prompt_release();
    releasing_ = false;
  }
  if (!marked()) return;
  RetiredPile& pile = retired_pile();
  std::lock_guard<std::mutex> lock(pile.mu);
  --pile.alive;
  ++pile.run;
}

std::size_t retired_objects_alive() noexcept {
  RetiredPile& pile = retired_pile();
  std::lock_guard<std::mutex> lock(pile.mu);
  return pile.alive;
}

void trim_memory() {
  // What the collection frees goes back at once rather than after the decommit delay.
  PromptRelease prompt;
  ::mi_collect(true);
#if defined(__GLIBC__)
  // glibc keeps freed chunks in its arenas and returns only the top of the main heap by itself;
  // this also releases the free pages in the middle of every arena.
  ::malloc_trim(0);
#endif
  g_memory_trims.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t memory_trims_run() noexcept {
  return g_memory_trims.load(std::memory_order_relaxed);
}

}  // namespace tovlex
