// The nodes of the types a vault build makes itself — the tags, the folders, the web addresses
// links name, and the pictures and files of ids that are no path — which an export never writes
// as notes: a build makes them again from what the notes say. Those a build of the export would
// not make again as they are (with every property and relationship they hold) are named.
#pragma once

#include <string>
#include <vector>

#include "okf/export_note.h"

namespace tovlex {
struct DirGraph;
}

namespace tovlex::okf::vault_export {

// One warning per node type, naming each node of it that a build of `notes` (paths assigned)
// does not make again as it is, with what it holds that the build does not make. A TAGGED
// relationship of an exported note to a Tag node the build makes is left to the warning on
// lost tags.
void note_built_nodes_left_out(const DirGraph& graph, const std::vector<ExportNote>& notes,
                               std::vector<std::string>& warnings);

}  // namespace tovlex::okf::vault_export
