// The folder phase of the vault build: the directory tree of a vault as Folder nodes and
// containment.
//
// Every folder that holds a note, directly or further down, becomes a Folder node, and every
// note and such folder is contained by the folder that holds it. A folder's index note (where
// the dialect reads them) gives its Folder node a title and a description; a folder note (where
// the dialect recognises them: `F.md` beside the folder or `F/F.md` inside it) takes the
// folder's place as the container of what lies inside.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "okf/build/pending_edges.h"
#include "okf/build/report.h"
#include "okf/config.h"
#include "okf/failure.h"
#include "okf/note.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::okf {

// The title (first heading, by Markdown heading rules) and description (first other non-empty
// line) of a folder index text.
struct FolderIndexText {
  std::optional<std::string> title;
  std::optional<std::string> description;
};
FolderIndexText read_folder_index_text(std::string_view text);

// The container end of a containment edge: a folder, or the folder note standing for it.
struct FolderContainer {
  std::string folder;
  const VaultNote* folder_note = nullptr;
};

// Adds the edge between a container and what it holds: CONTAINS from the Folder, or from its
// folder note to a subfolder, or the folder-note edge between a note and the folder note.
void folder_edge(PendingEdges& batch, const FolderContainer& container,
                 const std::string& other_label, const std::string& other_id, bool other_is_note,
                 const VaultConfig& config);

// `index_files` maps a folder path to the full path of its index note.
std::variant<PendingEdges, Failure> folders(
    DirGraph& graph, const std::vector<VaultNote>& notes,
    const std::unordered_map<std::string, std::string>& index_files, const VaultConfig& config,
    VaultReport& report);

}  // namespace tovlex::okf
