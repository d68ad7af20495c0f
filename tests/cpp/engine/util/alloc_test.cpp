#include "engine/util/alloc.h"

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace tovlex {
namespace {

// AddressSanitizer takes over mimalloc's memory, so ownership can't be observed under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanSeeOwner = false;
#else
constexpr bool kCanSeeOwner = true;
#endif

TEST(Alloc, MiVectorGrowsInTheMimallocHeap) {
  MiVector<std::uint64_t> v;
  for (std::uint64_t i = 0; i < 100000; ++i) v.push_back(i * 3);
  ASSERT_EQ(v.size(), 100000u);
  EXPECT_EQ(v[99999], 299997u);
  if (kCanSeeOwner) {
    EXPECT_TRUE(mi_owns(v.data()));
  }
  v.clear();
  v.shrink_to_fit();
  trim_memory();
}

TEST(Alloc, RawBlocks) {
  auto* z = static_cast<unsigned char*>(mi_alloc_zeroed(4096));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(z[i], 0) << i;
  std::memset(z, 7, 4096);
  z = static_cast<unsigned char*>(mi_resize(z, 1 << 20));  // contents survive a move
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[0], 7);
  EXPECT_EQ(z[4095], 7);
  if (kCanSeeOwner) {
    EXPECT_TRUE(mi_owns(z));
  }
  mi_release(z);

  for (std::size_t align : {64u, 4096u}) {
    void* p = mi_alloc_aligned_zeroed(1000, align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % align, 0u);
    mi_release(p);
  }
}

}  // namespace
}  // namespace tovlex
