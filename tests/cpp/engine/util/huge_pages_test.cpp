#include "engine/util/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tovlex {
namespace {

TEST(HugePages, PreparedRoomKeepsTheVectorsContents) {
  std::vector<std::uint64_t> v{1, 2, 3};
  v.reserve(std::size_t{8} << 20);  // 64 MiB of room: advised and faulted in from the pool
  prepare_growth_for_fill(v);
  EXPECT_EQ(v, (std::vector<std::uint64_t>{1, 2, 3}));
  for (std::uint64_t i = 0; i < 1000; ++i) v.push_back(i);
  EXPECT_EQ(v.size(), 1003u);
  EXPECT_EQ(v.back(), 999u);
}

TEST(HugePages, ReleasedElementsLeaveTheRestAlone) {
  // 16 MiB of elements, each its own index; the middle half is given back.
  std::vector<std::uint64_t> v(std::size_t{2} << 20);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i + 1;
  const std::size_t from = v.size() / 4 + 3;  // not on a page boundary
  const std::size_t to = 3 * v.size() / 4 + 5;
  release_consumed(v, from, to);
  EXPECT_EQ(v.size(), std::size_t{2} << 20);
  std::size_t zero = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i < from || i >= to) {
      ASSERT_EQ(v[i], i + 1) << "element " << i << " outside the released range changed";
    } else if (v[i] == 0) {
      ++zero;
    }
  }
  // Whole pages inside the range read as zero again; the partial pages at its ends keep theirs.
  EXPECT_GT(zero, (to - from) - 2 * 4096 / sizeof(std::uint64_t));

  // Ranges past the end, empty or small are harmless.
  release_consumed(v, v.size() - 10, v.size() + 100);
  release_consumed(v, 10, 10);
  release_consumed(v, 20, 10);
  EXPECT_EQ(v[v.size() - 11], v.size() - 10);
}

}  // namespace
}  // namespace tovlex
