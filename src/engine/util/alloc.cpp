#include "engine/util/alloc.h"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovlex {

namespace {
std::atomic<std::uint64_t> g_memory_trims{0};
}  // namespace

void trim_memory() {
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
