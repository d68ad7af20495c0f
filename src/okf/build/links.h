// The link pass: every link a note states becomes one relationship of the built graph.
//
// Each target text is resolved to a note by a fixed ladder (ids, vault paths, paths from the
// note's folder, file stems, aliases, then two folded forms and folded titles); a target that
// names no note becomes a provisional Concept node, so the relationship survives until the note
// is written. The pass runs last among the build's phases and ends by writing every gathered
// relationship, its own and those of the earlier phases.
#pragma once

#include <optional>

#include "okf/build/pending_edges.h"
#include "okf/build/report.h"
#include "okf/build/structure.h"
#include "okf/config.h"
#include "okf/failure.h"
#include "okf/note.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::okf {

// Resolves the notes' links into `pending`, upserts the provisional Concept nodes of dangling
// targets (keeping any node that already has the id) and writes all pending relationships.
// A refused node or edge load is the one failure.
// A link naming a heading or block of its target reaches that node through `structure` (none
// when the build derived no structure).
std::optional<Failure> link_pass(DirGraph& graph, const std::vector<VaultNote>& notes,
                                 const VaultConfig& config, PendingEdges pending,
                                 VaultReport& report, const StructureOutput* structure = nullptr);

}  // namespace tovlex::okf
