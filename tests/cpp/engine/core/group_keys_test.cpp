#include "engine/core/group_keys.h"

#include <gtest/gtest.h>

#include <optional>

namespace tovlex {
namespace group_keys_test {

using Parents = std::vector<std::optional<std::uint32_t>>;

std::vector<std::string> keys_by_parent(std::vector<std::string> labels, Parents parents,
                                        std::vector<std::string> reserved = {}) {
  return unique_group_keys(labels, reserved, [&](std::size_t a, std::size_t b) {
    return parents[a] < parents[b];
  });
}

TEST(GroupKeys, RepeatedLabelsAreNumberedByContentNotByInputOrder) {
  struct Case {
    std::vector<std::string> labels;
    Parents parents;
    std::vector<std::string> reserved;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{}, {}, {}, {}},
      {{"B", "A"}, {1, 2}, {}, {"B", "A"}},
      // The lower parent keeps the plain label; a group without a parent counts lowest.
      {{"A", "A"}, {9, 4}, {}, {"A_2", "A"}},
      {{"A", "A"}, {7, std::nullopt}, {}, {"A_2", "A"}},
      // A generated key never takes a label some entry has.
      {{"A", "A", "A_2"}, {1, 1, 1}, {}, {"A", "A_3", "A_2"}},
      // A reserved key is never handed out, not even to an entry labelled with it.
      {{"p"}, {1}, {"p"}, {"p_2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys_by_parent(c.labels, c.parents, c.reserved), c.expected);
  }
}

}  // namespace group_keys_test
}  // namespace tovlex
