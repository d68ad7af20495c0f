// The null byte of a row of a mapped string id column whose id is a UniqueId rather than a text.
//
// A node type whose ids are mostly texts may hold a few numbered ones (an N-Triples dump's items
// beside ids that are no Q-numbers). Such a row keeps its number as decimal digits in the string
// data, and its null byte says so; readers that know only 0 (present) and 1 (null) read it as
// no id.
#pragma once

#include <cstdint>

namespace tovlex {

inline constexpr std::uint8_t kUniqueIdInStringIds = 2;

}  // namespace tovlex
