/*
 * Renders build and export reports as plain text, mostly one count per line, with the longer lists
 * of findings last. Empty lists and count maps are mostly written as `none`, so a reader can tell
 * nothing found from a line left out.
 */
#include "okf/build/report.h"

#include <fmt/format.h>

namespace tovlex::okf {

namespace {

// "{word}: none", or "{word} ({n}):" and one "  - {item}" line per item.
void append_findings(std::string& out, const char* word, const std::vector<std::string>& items) {
  if (items.empty()) {
    out += fmt::format("{}: none\n", word);
    return;
  }
  out += fmt::format("{} ({}):\n", word, items.size());
  for (const std::string& item : items) out += fmt::format("  - {}\n", item);
}

}  // namespace

// Counts of 2 for `Concept` and 5 for `Folder` give `Concept 2, Folder 5`; the map's key order
// fixes the order of the names, so equal counts give equal text.
std::string join_counts(const std::map<std::string, std::uint64_t>& counts) {
  if (counts.empty()) return "none";
  std::string out;
  for (const auto& [name, count] : counts) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", name, count);
  }
  return out;
}

// The order of the lines is fixed and zero counts are printed too, so the reports of two builds
// can be compared line by line up to the findings.
std::string report_text(const VaultReport& r) {
  std::string out;
  out += fmt::format("files scanned: {}\n", r.files_scanned);
  out += fmt::format("concepts: {}\n", r.concepts);
  out += fmt::format("nodes: {}\n", join_counts(r.nodes_by_label));
  out += fmt::format("edges: {}\n", join_counts(r.edges_by_type));
  out += fmt::format("dangling links: {}\n", r.dangling);
  out += fmt::format("folder notes: {}\n", r.folder_notes);
  out += fmt::format("missing attachments: {} ({} ambiguous)\n", r.missing_attachments,
                     r.ambiguous_attachments);
  out += fmt::format("indexes declared: {}\n", r.indexes_declared);
  out += fmt::format("text indexes built: {}\n", r.text_indexes_built);
  out += fmt::format("skills imported: {}\n", r.skills_imported);
  out += fmt::format("recipes imported: {}\n", r.recipes_imported);
  out += fmt::format("forced chunk splits: {}\n", r.forced_splits);
  std::string targets;
  // A pair such as `Note` and `body` is written `Note.body`, in the order the report holds the
  // targets.
  for (const auto& [label, property] : r.embed_targets) {
    if (!targets.empty()) targets += ", ";
    targets += fmt::format("{}.{}", label, property);
  }
  out += fmt::format("embed targets: {}\n", targets.empty() ? "none" : targets);
  append_findings(out, "errors", r.errors);
  append_findings(out, "warnings", r.warnings);
  return out;
}

std::string export_report_text(const ExportReport& r) {
  std::string out;
  out += fmt::format("files written: {}\n", r.files_written);
  out += fmt::format("files unchanged: {}\n", r.files_unchanged);
  out += fmt::format("files deleted: {}\n", r.files_deleted);
  out += fmt::format("files refused: {}\n", r.files_refused);
  out += fmt::format("attachments copied: {} (unresolved: {})\n", r.attachments_copied,
                     r.attachments_unresolved);
  out += fmt::format("skills: {}, recipes: {}\n", r.skills_written, r.recipes_written);
  out += fmt::format("edge properties dropped: {}\n", r.edge_properties_dropped);
  // Unlike the refusals below, warnings carry a prefix on each line and leave no line at all when
  // there are none.
  for (const std::string& w : r.warnings) out += fmt::format("warning: {}\n", w);
  if (r.refusals.empty()) {
    out += "refusals: none\n";
  } else {
    out += "refusals:\n";
    for (const std::string& line : r.refusals) out += fmt::format("  - {}\n", line);
  }
  return out;
}

}  // namespace tovlex::okf
