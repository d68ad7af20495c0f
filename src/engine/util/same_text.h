// Equality of short texts compared on every row (the names of pattern variables): a few bytes
// each, where a library call costs more than the comparison itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovlex {

inline bool same_text(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace tovlex
