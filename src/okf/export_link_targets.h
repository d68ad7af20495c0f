// Where a build of an exported vault sends the links of the note bodies: the build's own order
// of lookups, over the ids, paths, titles and aliases the export gives the notes. A body link
// states a relationship only where it leads to that relationship's end under these names, and a
// body link that leads where the graph holds no relationship is one a build brings back.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "okf/export_note.h"

namespace tovlex::okf::vault_export {

class LinkTargets {
 public:
  // Over the notes once their paths are assigned. `anchors_reach_notes`: the graph holds no
  // node a build derived from a note body, so a link to a heading or block of a note leads a
  // build to the note itself (under `structure:` rules it may lead to a derived node).
  LinkTargets(const std::vector<ExportNote>& notes, bool anchors_reach_notes);

  bool anchors_reach_notes() const { return anchors_reach_notes_; }

  // The position of the note a link `target` (as a build reads it, without ".md") written in a
  // note of `folder` leads to; none for a link a build finds no note for, which it makes a
  // provisional node named by the target.
  std::optional<std::size_t> resolve(std::string_view target, std::string_view folder) const;

  // The exported path of the note at a position.
  std::string_view path_of(std::size_t position) const { return notes_[position].path; }

 private:
  const std::vector<ExportNote>& notes_;
  bool anchors_reach_notes_ = true;
  using Table = absl::flat_hash_map<std::string, std::size_t>;
  Table ids_;
  Table paths_;
  Table stems_;
  Table aliases_;
  Table folded_keys_;
  Table folded_titles_;
};

// Whether the body link leads to the edge's end: a note, or the provisional node of its name.
bool link_reaches(const BodyLink& link, const ExportEdge& edge, const LinkTargets& targets,
                  std::string_view folder);

// The relationships the body links of one note make in a build that the graph does not hold:
// no relationship of the link's type from the note leads where the link leads; links of a type
// that lead to one place make one relationship. A link to a heading or block counts as one to
// its note only where anchors reach notes (else a build may send it to a node derived from that
// note, and it is left out), and one that leads where a relationship of an edge table's type
// leads is left out too (the table's own row).
// Also the relationships no link the export can write leads a build to: their end's name is
// claimed by another note (by its id, file name or title), so they are not written.
struct BroughtBack {
  std::uint64_t count = 0;
  std::vector<std::string> examples;  // "from: [[target]] (TYPE) leads to …", the first few
  std::uint64_t misled = 0;
  std::vector<std::string> misled_examples;  // "from: [[target]] (TYPE) leads to …, not to …"
};
void note_brought_back(const ExportNote& note, const std::vector<BodyLink>& links,
                       const std::vector<ExportEdge>& edges, const EdgeTableMap& tables,
                       const LinkTargets& targets, BroughtBack& out);

// Whether a link written as `text` in a note of `folder` leads a build to the edge's end.
bool text_leads_to_end(std::string_view text, const ExportEdge& edge, const LinkTargets& targets,
                       std::string_view folder);

// Counts the edge in `out` as one no link brings back, `text` being the link the export would
// write for it in `note`.
void note_misled(const ExportNote& note, std::string_view text, const ExportEdge& edge,
                 const LinkTargets& targets, BroughtBack& out);

// The report's warnings for the links of every note: none, one or both.
std::vector<std::string> brought_back_warnings(const BroughtBack& all);

// How many examples a warning names.
inline constexpr std::size_t kBroughtBackExamples = 3;

}  // namespace tovlex::okf::vault_export
