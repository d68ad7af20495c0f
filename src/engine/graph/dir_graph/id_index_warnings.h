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

class IdMap;

// The nodes of `map` that share an id with an earlier node, the id taken in its one form
// (id_key_form.h): the map's own repeats of one key, and the keys of one id stored in another
// numeric or date form (a frame's UniqueId 105 beside a Cypher Int64 105), which a lookup finds
// together.
std::uint64_t repeated_id_nodes(const IdMap& map);

// Counts one build that met `duplicates` (> 0) repeated ids of `type` and prints what the rule
// above says.
void report_duplicate_ids(std::uint64_t duplicates, std::string_view type);

}  // namespace tovlex
