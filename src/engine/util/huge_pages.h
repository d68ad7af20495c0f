// Transparent huge pages for large arrays about to be filled.
//
// A bulk load fills arrays of hundreds of megabytes and then reads or writes them at scattered
// places. With 4 KiB pages nearly every such access misses the TLB, and each fresh page costs a
// fault of its own; asking for 2 MiB pages before the memory is first touched removes most of
// both. The advice is only a hint: where the kernel has no huge pages to give (or the feature is
// off) nothing changes, and no result ever depends on it.
#pragma once

#include <cstddef>
#include <vector>

namespace tovlex {

// Advises huge pages for the whole 2 MiB blocks inside [p, p + bytes). Ranges under a few
// megabytes are left alone.
void advise_huge_pages(const void* p, std::size_t bytes) noexcept;

// The same for the unused capacity of a vector (the part a following fill will touch first).
template <class T, class A>
void advise_huge_pages_for_growth(const std::vector<T, A>& v) noexcept {
  advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

}  // namespace tovlex
