// Walking a list of names for one name at a time, as the text scoring of compare() pairs the
// names it was given with the names it finds.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovlex {

// The position, counted from `from`, of the first name at or after `from` that equals `needle`
// byte for byte; `from` moves just past it. Without a match, or without a needle, `from` moves
// to the end and there is no position.
inline std::optional<std::size_t> position_of_name(std::span<const std::string> names,
                                                   std::size_t& from,
                                                   std::optional<std::string_view> needle) {
  const std::size_t start = from;
  if (needle) {
    for (std::size_t i = start; i < names.size(); ++i) {
      if (names[i] == *needle) {
        from = i + 1;
        return i - start;
      }
    }
  }
  from = names.size();
  return std::nullopt;
}

}  // namespace tovlex
