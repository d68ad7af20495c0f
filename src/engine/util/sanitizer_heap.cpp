// Under AddressSanitizer the engine's explicit mimalloc calls go to the C runtime's heap instead.
//
// The sanitizer sees only the blocks of the heap it intercepts. A value, map or shared block
// taken from mimalloc would be unchecked for overruns and use after free, and the leak check
// could not see the pointers such blocks hold, so every buffer reachable only through one (a
// cached plan's clause list, say) would be reported as lost. The sanitizer build therefore does
// not link mimalloc and this file defines the few entry points the engine calls, over malloc.
// Options are kept in a table so that code setting and restoring one reads back what it set.
#if defined(__SANITIZE_ADDRESS__)

#include <mimalloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<long> g_options[static_cast<int>(_mi_option_last)] = {};

// mimalloc's own default for the delay before freed pages go back to the system.
const bool g_defaults_set = [] {
#if MI_MALLOC_VERSION >= 210
  g_options[static_cast<int>(mi_option_purge_delay)].store(10);
#else
  g_options[static_cast<int>(mi_option_decommit_delay)].store(25);
#endif
  return true;
}();

void* aligned_block(std::size_t size, std::size_t alignment) {
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) return nullptr;
  return p;
}

}  // namespace

extern "C" {

void* mi_malloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* mi_zalloc(size_t size) { return std::calloc(1, size == 0 ? 1 : size); }

void* mi_realloc(void* p, size_t newsize) { return std::realloc(p, newsize == 0 ? 1 : newsize); }

void mi_free(void* p) { std::free(p); }

void* mi_malloc_aligned(size_t size, size_t alignment) { return aligned_block(size, alignment); }

void* mi_zalloc_aligned(size_t size, size_t alignment) {
  void* p = aligned_block(size, alignment);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

void mi_collect(bool) {}

long mi_option_get(mi_option_t option) {
  const int i = static_cast<int>(option);
  return i >= 0 && i < static_cast<int>(_mi_option_last) ? g_options[i].load() : 0;
}

void mi_option_set(mi_option_t option, long value) {
  const int i = static_cast<int>(option);
  if (i >= 0 && i < static_cast<int>(_mi_option_last)) g_options[i].store(value);
}

}  // extern "C"

#endif
