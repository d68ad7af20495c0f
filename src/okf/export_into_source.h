// An export into the vault its graph was built from: each note goes back to the file it was
// read from, and the export may write over those files only while they hold what the build read.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <set>

#include "okf/export_files.h"
#include "okf/export_note.h"
#include "okf/failure.h"

namespace tovlex {
struct DirGraph;
}

namespace tovlex::okf::vault_export {

// Whether `target` is the folder the graph's notes were read from.
bool is_graph_source_vault(const DirGraph& graph, const std::string& target);

// The note paths whose files the graph was built from and that this export may write over as if
// it had written them: every note written back at its own `file_path`, while the vault is as the
// build read it. A refusal, before anything is written, when the notes would write over files
// that may have changed since the build (and no earlier export recorded them), unless `force`,
// or when the graph holds no bodies for the notes it would write back.
std::variant<std::set<std::string, std::less<>>, Failure> files_read_by_build(
    const DirGraph& graph, const std::string& target, const std::vector<ExportNote>& notes,
    const std::optional<Manifest>& previous, bool force);

}  // namespace tovlex::okf::vault_export
