#include "engine/util/huge_pages.h"

#include <cstdint>

#include <sys/mman.h>

#include "engine/util/parallel.h"

namespace tovlex {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::uintptr_t kSmallPage = 4096;
// Below this the fault and TLB savings do not pay for the system call.
constexpr std::size_t kSmallest = std::size_t{4} << 20;
// Below this the pool's start-up costs more than the faults it spreads.
constexpr std::size_t kPrefaultFrom = std::size_t{32} << 20;
// Above this a range is only advised: a vector's room is also made for loads that may stop
// short of it, and touching it all would turn a generous hint into memory really taken.
constexpr std::size_t kPrefaultUpTo = std::size_t{1} << 30;
// The share of the range one pool task touches.
constexpr std::size_t kPrefaultChunk = std::size_t{8} << 20;
}  // namespace

void prepare_pages_for_fill(void* p, std::size_t bytes) noexcept {
  if (p == nullptr || bytes < kSmallest) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
#ifdef MADV_HUGEPAGE
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  // A refusal (no such feature, memory the kernel will not advise) leaves ordinary pages.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
  if (bytes < kPrefaultFrom || bytes > kPrefaultUpTo) return;
  // Whole small pages only: the partial pages at either end may be shared with other blocks of
  // the allocator, and the fill faults them in soon enough.
  const std::uintptr_t from = (begin + kSmallPage - 1) & ~(kSmallPage - 1);
  const std::uintptr_t to = (begin + bytes) & ~(kSmallPage - 1);
  if (to <= from) return;
  const std::size_t span = to - from;
  try {
    parallel::for_each_chunk(span, kPrefaultChunk, [&](const parallel::Chunk& chunk) {
      for (std::size_t at = chunk.begin; at < chunk.end; at += kSmallPage)
        *reinterpret_cast<volatile unsigned char*>(from + at) = 0;
    });
  } catch (...) {
    // A pool that cannot run leaves the faults to the fill.
  }
}

void release_pages(const void* p, std::size_t bytes) noexcept {
  if (p == nullptr || bytes < kSmallest) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  // Whole small pages only: the partial pages at either end may hold live data.
  const std::uintptr_t from = (begin + kSmallPage - 1) & ~(kSmallPage - 1);
  const std::uintptr_t to = (begin + bytes) & ~(kSmallPage - 1);
  if (to <= from) return;
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace tovlex
