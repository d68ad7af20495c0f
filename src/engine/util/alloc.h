// The engine's bulk memory comes from mimalloc, asked for explicitly.
//
// Global operator new/delete stay the C++ runtime's: replacing them inside an extension module
// lets other libraries free mimalloc blocks with glibc's free, which aborts the process. Column
// buffers, arenas and large vectors use these helpers or MiVector instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <mimalloc.h>

namespace tovlex {

// Thin wrappers; null on failure, like malloc. Blocks from any of them go back through mi_free.
inline void* mi_alloc(std::size_t size) { return ::mi_malloc(size); }
inline void* mi_alloc_zeroed(std::size_t size) { return ::mi_zalloc(size); }
inline void* mi_alloc_aligned(std::size_t size, std::size_t alignment) {
  return ::mi_malloc_aligned(size, alignment);
}
inline void* mi_alloc_aligned_zeroed(std::size_t size, std::size_t alignment) {
  return ::mi_zalloc_aligned(size, alignment);
}
inline void* mi_resize(void* p, std::size_t new_size) { return ::mi_realloc(p, new_size); }
inline void mi_release(void* p) { ::mi_free(p); }
// Whether a pointer was handed out by mimalloc.
inline bool mi_owns(const void* p) { return ::mi_is_in_heap_region(p); }

template <class T>
using MiAllocator = mi_stl_allocator<T>;

template <class T>
using MiVector = std::vector<T, MiAllocator<T>>;

// Hands memory that the allocators hold but no longer use back to the operating system (after a
// large graph is dropped, for example): mimalloc's free pages, and the free pages of the C
// runtime's heap that operator new draws on. Costs tens of milliseconds after a large peak and
// makes the next allocations fault their pages in again, so callers pace it.
void trim_memory();

// How many times trim_memory() has run in this process.
std::uint64_t memory_trims_run() noexcept;

}  // namespace tovlex
