// Preparing large arrays that are about to be filled.
//
// A bulk load fills arrays of hundreds of megabytes and then reads or writes them at scattered
// places. With 4 KiB pages nearly every such access misses the TLB, and each fresh page costs a
// fault of its own in which the kernel clears it; on a virtual machine those first touches are
// a large share of a load. So before a fill the array's fresh range is advised for 2 MiB pages
// and, when it is large, touched once page by page from the query pool, which spreads the
// kernel's clearing over the processors instead of leaving it all to the filling thread.
// Nothing here changes a result: where the kernel has no huge pages to give, or the pool cannot
// run, the pages are simply faulted in by the fill as before.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <vector>

namespace tovlex {

// Advises huge pages for the whole 2 MiB blocks inside [p, p + bytes) and, for a range between
// a few dozen megabytes and a gigabyte, faults its pages in from the pool. The range must be memory the caller owns and holds no
// objects yet (the unused capacity of a vector); it is written with zero bytes. Ranges under a
// few megabytes are left alone.
void prepare_pages_for_fill(void* p, std::size_t bytes) noexcept;

// The same for the next `count` elements of a vector's unused capacity (all of it by default).
template <class T, class A>
void prepare_growth_for_fill(std::vector<T, A>& v, std::size_t count = ~std::size_t{0}) noexcept {
  const std::size_t spare = v.capacity() - v.size();
  if (count > spare) count = spare;
  prepare_pages_for_fill(static_cast<void*>(v.data() + v.size()), count * sizeof(T));
}

// Gives the whole small pages inside [p, p + bytes) back to the system; touched again, they read
// as zero bytes. For the consumed part of a large scratch array whose elements are never read
// again and need no destruction, so a load's peak does not hold scratch it is done with.
void release_pages(const void* p, std::size_t bytes) noexcept;

// The same for elements [from, to) of a vector of trivially destructible elements.
template <class T, class A>
void release_consumed(std::vector<T, A>& v, std::size_t from, std::size_t to) noexcept {
  static_assert(std::is_trivially_destructible_v<T>);
  if (to > v.size()) to = v.size();
  if (from >= to) return;
  release_pages(static_cast<const void*>(v.data() + from), (to - from) * sizeof(T));
}

// An allocator for containers that are filled at scattered places soon after they grow (a
// hash table reserved for a bulk load): each fresh block is prepared as above before it is
// handed out, so the table's first touches neither fault page by page on the filling thread
// nor miss the TLB at nearly every slot. Blocks under a few megabytes are plain allocations.
template <class T>
struct FillAllocator {
  using value_type = T;

  FillAllocator() noexcept = default;
  template <class U>
  FillAllocator(const FillAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    T* p = std::allocator<T>().allocate(n);
    prepare_pages_for_fill(static_cast<void*>(p), n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }

  template <class U>
  bool operator==(const FillAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tovlex
