// Relationship texts that an earlier release saved with bytes that are not UTF-8: the graph
// keeps only UTF-8 text, so the open looks through the relationship-property heap once for such
// texts. They read with U+FFFD in place of the bad bytes (PersistedEdgeProps::read), a save
// writes them so, and the open names them in a warning; the published files stay as they are.
#pragma once

#include <vector>

#include "engine/graph/storage/disk/disk_graph.h"

namespace tovlex {

// The (relationship, property) pairs of `props` whose text, at any depth of the value, is not
// UTF-8, by ascending relationship. A record that does not decode at all is left to the read
// that meets it, which refuses it.
std::vector<MendedEdgeText> find_mended_edge_texts(const PersistedEdgeProps& props);

}  // namespace tovlex
