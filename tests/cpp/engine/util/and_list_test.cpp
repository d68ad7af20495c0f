/*
 * Pins the wording that joins names into an English list, checking that the one-call form and the
 * separator-by-index form agree for zero to four names.
 */
#include "engine/util/and_list.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovlex {
namespace {

TEST(AndList, ListsNamesAsASentenceDoes) {
  const std::pair<std::vector<std::string_view>, const char*> cases[] = {
      {{}, ""},
      {{"floats"}, "floats"},
      {{"floats", "dates"}, "floats and dates"},
      {{"lists", "maps", "dates"}, "lists, maps and dates"},
      {{"a", "b", "c", "d"}, "a, b, c and d"},
  };
  for (const auto& [names, text] : cases) {
    EXPECT_EQ(and_listed(names), text);
    std::string by_separator;
    // The separator goes before name k: of three names, k = 1 gets ", " and k = 2 gets " and ".
    for (std::size_t k = 0; k < names.size(); ++k)
      by_separator += std::string(and_list_separator(k, names.size())) + std::string(names[k]);
    EXPECT_EQ(by_separator, text);
  }
  EXPECT_EQ(and_listed(std::vector<std::string>{"x", "y"}), "x and y");
}

}  // namespace
}  // namespace tovlex
