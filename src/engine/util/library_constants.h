// Facts about this library that the graph object and the savers both record.
#pragma once

#include <string_view>

namespace tovlex {

// The version recorded by the savers of this library.
inline constexpr std::string_view kLibraryVersion = "0.18.1";
// The automatic vacuum ratio of a new graph, and the one a reader assumes when a saved graph
// does not record its own.
inline constexpr double kDefaultAutoVacuumThreshold = 0.3;

}  // namespace tovlex
