// The property names the relationships of one type hold, read from the relationships
// themselves (the type's recorded metadata does not follow every write). A lint asks it whether
// a name some statement or filter reads is held by any relationship of the type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

class DirGraph;

// Every property name some relationship of `type` holds, sorted; none when the graph records no
// relationship of the type, or when finding out would read more than `max_edges` relationships
// (a lint never costs a scan of a large graph).
std::optional<std::vector<std::string>> relationship_property_names(const DirGraph& graph,
                                                                    std::string_view type,
                                                                    std::uint64_t max_edges);

// The bound the lints use: a statement that is planned again at every call (a write) reads at
// most this many relationships for its lint.
inline constexpr std::uint64_t kRelationshipLintScanLimit = 20'000;

}  // namespace tovlex
