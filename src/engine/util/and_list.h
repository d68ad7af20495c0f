// Names listed in a sentence: "a", "a and b", "a, b and c".
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace tovlex {

// What stands before item `k` of `n` in such a list: nothing before the first, " and " before
// the last, ", " before the others.
constexpr std::string_view and_list_separator(std::size_t k, std::size_t n) noexcept {
  if (k == 0) return {};
  return k + 1 == n ? std::string_view(" and ") : std::string_view(", ");
}

// The items of `names` (texts or views) listed so; empty for no items.
template <class Names>
std::string and_listed(const Names& names) {
  std::string out;
  std::size_t k = 0;
  const std::size_t n = std::size(names);
  for (const auto& name : names) {
    out += and_list_separator(k++, n);
    out += std::string_view(name);
  }
  return out;
}

}  // namespace tovlex
