#include "test_support/refused_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace tovlex::test_support {
namespace {
std::atomic<bool> g_refusing{false};
std::atomic<unsigned long> g_refused{0};
}  // namespace

void refuse_allocations(bool refuse) noexcept { g_refusing.store(refuse); }

unsigned long refused_allocations() noexcept { return g_refused.load(); }

}  // namespace tovlex::test_support

#if !defined(__SANITIZE_ADDRESS__)
namespace {
void* allocate_or_refuse(std::size_t size) {
  if (tovlex::test_support::g_refusing.load(std::memory_order_relaxed)) {
    tovlex::test_support::g_refused.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
}  // namespace

// The plain forms only; the aligned and nothrow forms stay the C++ runtime's, and every form of
// operator delete frees what malloc gave, as the runtime's own operator new does.
void* operator new(std::size_t size) { return allocate_or_refuse(size); }
void* operator new[](std::size_t size) { return allocate_or_refuse(size); }
#endif
