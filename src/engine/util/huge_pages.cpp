#include "engine/util/huge_pages.h"

#include <cstdint>

#include <sys/mman.h>

namespace tovlex {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Below this the fault and TLB savings do not pay for the system call.
constexpr std::size_t kSmallest = std::size_t{4} << 20;
}  // namespace

void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  if (p == nullptr || bytes < kSmallest) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last <= first) return;
  // A refusal (no such feature, memory the kernel will not advise) leaves ordinary pages.
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace tovlex
