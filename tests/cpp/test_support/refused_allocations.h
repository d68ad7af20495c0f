// Makes operator new refuse every allocation for a while, in every thread of the test binary, as
// a process out of memory does: the tests of what the code does when memory runs out at any
// point, not only where a test can arrange for a large allocation to fail. Off unless a test
// turns it on. (Under AddressSanitizer the sanitizer's own operator new stays in place and the
// refusal does nothing: `kAllocationsCanBeRefused` is false there.)
#pragma once

namespace tovlex::test_support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAllocationsCanBeRefused = false;
#else
inline constexpr bool kAllocationsCanBeRefused = true;
#endif

// From now on, operator new throws std::bad_alloc (`refuse` true) or serves again (false).
void refuse_allocations(bool refuse) noexcept;

// How many allocations were refused since the process started.
unsigned long refused_allocations() noexcept;

}  // namespace tovlex::test_support
