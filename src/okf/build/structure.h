// The structure pass: the items each note's body derived become nodes of their own.
//
// The pass writes the derived nodes with one upsert per node type, gathers their relationships
// for the driver to write with everything else, and records per note the anchors and section
// titles through which a link naming a heading or a block of that note reaches its node. It
// ends by reporting the structure rules that no note matched.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "okf/build/pending_edges.h"
#include "okf/build/report.h"
#include "okf/config.h"
#include "okf/failure.h"
#include "okf/note.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::okf {

// How links reach the derived nodes of one note.
struct NoteAnchors {
  absl::flat_hash_map<std::string, std::string> labels;        // anchor -> label
  absl::flat_hash_map<std::string, std::string> folded;        // lower-cased anchor -> anchor
  absl::flat_hash_map<std::string, std::string> titles;        // section title -> anchor
  absl::flat_hash_map<std::string, std::string> folded_titles;  // lower-cased title -> anchor

  // The anchor a link fragment names ("B" finds "#A#B" by its title), or none.
  std::optional<std::string> find(const std::string& fragment) const;
};

struct StructureOutput {
  PendingEdges edges;
  absl::flat_hash_map<std::string, NoteAnchors> anchors;  // by note id
  bool sections_enabled = false;
};

// Renders an `embed_text` template for one node: {id}, {title}, {text}, {heading_path} and
// {section_title} are replaced; any other brace pair stays as written.
std::string render_embed_text(std::string_view format, const std::string& id,
                              const std::string& note_title, const DerivedItem& item);

// `types` is the declaration's property types by node type (none without a declaration).
std::variant<StructureOutput, Failure> structure_pass(
    DirGraph& graph, const std::vector<VaultNote>& notes, const VaultConfig& config,
    const std::map<std::string, std::map<std::string, std::string>>* types, VaultReport& report);

}  // namespace tovlex::okf
