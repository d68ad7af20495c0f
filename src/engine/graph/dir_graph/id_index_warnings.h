// The warnings about repeated ids that id-index builds print to standard error.
//
// One process-wide counter of the builds that met repeated ids decides what is printed: the
// first five print the warning with the number of repeats and the type, the sixth prints one
// notice that further warnings are suppressed, later ones print nothing. Builds without repeats
// leave the counter alone. The counter is never reset.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovlex {

// Counts one build that met `duplicates` (> 0) repeated ids of `type` and prints what the rule
// above says.
void report_duplicate_ids(std::uint64_t duplicates, std::string_view type);

}  // namespace tovlex
