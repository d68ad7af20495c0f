// The accounts a vault build and a vault export give of their work, and their text forms.
//
// A VaultReport says what a build (or a check) of a directory saw; an ExportReport what an
// export wrote, left alone, deleted and refused. Both are plain records filled once by the
// operation they describe. Their texts are what every front end shows: the Python classes'
// str(), the command line after a build, check or export, the server's rebuild answer. The
// lines are fixed byte for byte; each ends in a line feed and no blank line appears.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tovlex::okf {

struct VaultReport {
  std::uint64_t files_scanned = 0;
  std::uint64_t concepts = 0;
  std::map<std::string, std::uint64_t> nodes_by_label;  // ascending by the label's bytes
  std::map<std::string, std::uint64_t> edges_by_type;
  std::uint64_t dangling = 0;
  std::uint64_t folder_notes = 0;
  std::uint64_t missing_attachments = 0;
  std::uint64_t ambiguous_attachments = 0;
  std::uint64_t indexes_declared = 0;
  std::uint64_t text_indexes_built = 0;
  std::uint64_t skills_imported = 0;
  std::uint64_t recipes_imported = 0;
  std::uint64_t forced_splits = 0;
  std::vector<std::pair<std::string, std::string>> embed_targets;  // (label, text property)
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  // Among the warnings, those a check turns into errors.
  std::vector<std::string> check_errors;
  // Among the errors and warnings, those about values of the notes the build does not keep as
  // written; a build that shows no report names these.
  std::vector<std::string> values_not_kept;
  bool strict = false;  // decides ok() only

  // No errors, and no warnings when strict.
  bool ok() const noexcept { return errors.empty() && !(strict && !warnings.empty()); }

  // Adds n nodes to the label's count; 0 adds nothing, so the map never holds a zero.
  void add_node_count(const std::string& label, std::uint64_t n) {
    if (n != 0) nodes_by_label[label] += n;
  }
};

struct ExportReport {
  std::vector<std::string> refusals;  // in path order
  std::vector<std::string> warnings;
  std::uint64_t files_written = 0;
  std::uint64_t files_unchanged = 0;
  std::uint64_t files_deleted = 0;
  std::uint64_t files_refused = 0;
  std::uint64_t edge_properties_dropped = 0;
  std::uint64_t attachments_copied = 0;
  std::uint64_t attachments_unresolved = 0;
  std::uint64_t skills_written = 0;
  std::uint64_t recipes_written = 0;

  bool ok() const noexcept { return files_refused == 0; }
};

// "Concept 3, Tag 2" in the map's order; "none" for an empty map.
std::string join_counts(const std::map<std::string, std::uint64_t>& counts);

std::string report_text(const VaultReport& report);
std::string export_report_text(const ExportReport& report);

}  // namespace tovlex::okf
