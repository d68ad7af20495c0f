// A cache prefetch hint that the optimiser keeps.
//
// GCC treats __builtin_prefetch as free of side effects: a small helper whose only work is a
// prefetch is then judged pure, and its calls (whose result nobody reads) are deleted. An
// asm volatile statement is never removed, so the hint reaches the processor.
#pragma once

namespace tovlex {

inline void prefetch_for_read(const void* p) noexcept {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace tovlex
