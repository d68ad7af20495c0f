// The engine's bulk memory comes from mimalloc, asked for explicitly.
//
// Global operator new/delete stay the C++ runtime's: replacing them inside an extension module
// lets other libraries free mimalloc blocks with glibc's free, which aborts the process. Column
// buffers, arenas and large vectors use these helpers or MiVector instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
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

// A standard allocator on mimalloc that throws std::bad_alloc when memory runs out, as operator
// new does. (mimalloc's own mi_stl_allocator goes through mi_new_n, which the shared C library
// answers with abort() when no new-handler is installed: a query that ran out of memory would
// take the whole process down instead of failing.)
template <class T>
struct MiAllocator {
  using value_type = T;

  MiAllocator() noexcept = default;
  template <class U>
  MiAllocator(const MiAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = n == 0 ? sizeof(T) : n * sizeof(T);
    void* p = alignof(T) > alignof(std::max_align_t) ? ::mi_malloc_aligned(bytes, alignof(T))
                                                     : ::mi_malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { ::mi_free(p); }

  template <class U>
  bool operator==(const MiAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using MiVector = std::vector<T, MiAllocator<T>>;

// Hands memory that the allocators hold but no longer use back to the operating system (after a
// large graph is dropped, for example): mimalloc's free pages, and the free pages of the C
// runtime's heap that operator new draws on. Costs tens of milliseconds after a large peak and
// makes the next allocations fault their pages in again, so callers pace it.
void trim_memory();

// For a process that runs one short command and ends: the C runtime's heap keeps the blocks of
// up to 32 MiB it would otherwise map and unmap one by one, and every thread allocates from the
// one main arena, so a block one thread frees is the next block another thread gets. Fresh
// pages are a large share of such a process's time (each costs a fault in which the kernel
// clears it, and their release at exit), and the buffers of a load, a query and its output are
// about as large as one another. Call it before the process starts its threads; it changes the
// whole process, so only the process's own command line calls it, never a host program.
void favour_block_reuse_for_short_process() noexcept;

// The process's address-space limit (RLIMIT_AS) in bytes; none when it has none.
std::optional<std::size_t> address_space_limit() noexcept;

// Address space the process can still map under its address-space limit (the limit less what it
// maps now, 0 when it maps more); none when there is no limit or what it maps cannot be read.
std::optional<std::size_t> address_space_left() noexcept;

// Of `wanted` threads that each take `per_thread` bytes of address space, how many fit in
// `1/share` of the address-space limit (at least one; `wanted` when there is no limit). Pools
// size themselves with it, so that a process under a limit keeps most of its address space for
// the data its threads work on.
std::size_t threads_fitting_address_space(std::size_t wanted, std::size_t per_thread,
                                          std::size_t share) noexcept;

// Under an address-space limit, the C runtime's allocator is held to a few heaps (each thread
// that allocates at a busy moment otherwise reserves a heap of its own, 64 MiB of address space
// however little it uses), so that threads cost their stacks and little more. Without a limit
// nothing changes. Runs when the library is loaded, and again wherever threads are about to be
// started under a limit that may have been set since; a cap is only ever lowered.
void fit_allocator_to_address_space() noexcept;

// Address space the C runtime's allocator reserves for each heap it adds.
inline constexpr std::size_t kAllocatorHeapBytes = std::size_t{64} << 20;

// How many times trim_memory() has run in this process.
std::uint64_t memory_trims_run() noexcept;

// While one of these is alive anywhere in the process, pages mimalloc frees go back to the
// system at once instead of after its decommit delay. The delay is what keeps a freed span
// cheap to reuse, so this is for frees that will not be followed by a matching allocation soon:
// a pile of replaced graphs going away, or a trim. Scopes nest and may overlap across threads;
// the delay comes back to what it was when the last one closes. A delay that is already zero,
// or negative (no decommit at all), is left alone.
class PromptRelease {
 public:
  PromptRelease() noexcept;
  ~PromptRelease();
  PromptRelease(const PromptRelease&) = delete;
  PromptRelease& operator=(const PromptRelease&) = delete;
};

// Whether a PromptRelease scope is open in this process.
bool prompt_release_active() noexcept;

// How many retired objects must be destroyed in a row, with no object retired in between,
// before the destruction of the next ones releases promptly.
inline constexpr std::size_t kRetiredRunForPromptRelease = 16;

// Carried by an object that a newer version replaced while others still held it (a graph a
// write replaced under live snapshots); marked objects are counted while they live. When 16 or
// more of them go in a row with nothing retired in between, a pile is being dropped: from the
// 16th on, each marked object is destroyed inside a PromptRelease scope. mimalloc would
// otherwise keep the free spans such a pile leaves between the blocks still in use resident,
// for as long as nothing else is freed next to them. Objects retired and dropped in turn (a
// snapshot taken around each write, or a rolling window of them) keep the decommit delay, so
// the next copy reuses warm memory.
//
// The owner calls begin_destroy() first thing in its destructor and declares the mark before
// every other member, so that the scope it opens covers the destruction of all of them. Copies
// and moves start unmarked: only the object that was replaced is counted.
class RetiredMark {
 public:
  RetiredMark() noexcept = default;
  RetiredMark(const RetiredMark&) noexcept {}
  RetiredMark(RetiredMark&&) noexcept {}
  RetiredMark& operator=(const RetiredMark&) noexcept { return *this; }
  RetiredMark& operator=(RetiredMark&&) noexcept { return *this; }
  ~RetiredMark();

  // Counts the object as retired; later calls do nothing.
  void mark() const noexcept;
  bool marked() const noexcept { return marked_.load(std::memory_order_acquire); }
  void begin_destroy() noexcept;

 private:
  mutable std::atomic<bool> marked_{false};
  bool releasing_ = false;
};

// How many marked objects are alive in this process.
std::size_t retired_objects_alive() noexcept;

}  // namespace tovlex
