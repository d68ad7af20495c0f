// Keeping the unique indexes behind declared constraints in step with a vacuum.
//
// A vacuum renumbers the nodes densely; the unique indexes name their holders by node index, so
// after a vacuum that compacted anything every holder must be renumbered too, or a later write
// of a free key would be refused (and a taken one admitted) on the strength of a stale holder.
#pragma once

#include "engine/graph/dir_graph/vacuum.h"

namespace tovlex {

class DirGraph;

// Renumbers every unique-index holder through the vacuum's node map; a holder the vacuum left
// behind loses its entry. Nothing happens when the vacuum compacted nothing; the shared stores
// are copied only when an index holds an entry.
void remap_unique_indexes(DirGraph& graph, const VacuumResult& vacuum);

}  // namespace tovlex
