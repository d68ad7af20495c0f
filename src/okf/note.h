// One note of a vault as the build reads it, and the reader that turns a Markdown file into it.
//
// The reader sees one file and nothing else: it settles the note's identity (id, label, title)
// by the dialect's ladders, lifts its front matter into properties, and turns link-valued
// front-matter keys and `parent:` into links. It resolves no link and assigns no id across the
// vault; the vault-wide pass does that. Everything wrong inside a note is a finding on the note,
// never a failure; the only failure is a file that cannot be read as UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "okf/config.h"
#include "okf/failure.h"
#include "okf/frontmatter.h"
#include "okf/structure/derived.h"
#include "okf/tags.h"
#include "okf/walk.h"

namespace tovlex::okf {

// One link a note states. Two links are equal when all five fields are.
struct NoteLink {
  std::string target;     // a note reference as written, or a web address when external
  std::string edge_type;  // the relationship type the build gives the link
  std::vector<PropEntry> properties;
  bool external = false;  // the target is a web address, not a note
  bool reversed = false;  // the relationship runs from the target to the note

  bool operator==(const NoteLink&) const = default;
};

// A link target that names a file of the vault rather than a note.
struct AttachmentRef {
  std::string target;  // as written, cut before any '?' or '#', trimmed
  std::optional<std::string> text;
  std::optional<std::string> section;  // the heading the link stands under
};

// What the body derivation made of a note under the vault's structure rules (empty without
// any), with the findings of the body's directives.
struct DerivedStructure {
  std::vector<DerivedItem> items;  // in creation order
  std::vector<DerivedEdge> edges;  // in creation order
  std::vector<NoteLink> table_links;  // the rows of edge tables
  std::vector<std::pair<std::string, NoteLink>> section_links;  // (section id, link)
  std::vector<std::string> warnings;
  std::vector<std::string> section_ids;  // in heading order
  std::set<std::string> edge_table_types;
  std::uint64_t split_count = 0;  // extra chunks made by splitting oversize blocks
};

struct VaultNote {
  std::string id;
  std::string rel_path;  // with its ".md"
  std::string label;
  std::vector<std::string> extra_labels;  // `labels:` in the front matter, beside `label`
  std::string title;
  std::vector<PropEntry> properties;  // in byte order of the names
  std::vector<NoteLink> links;        // no two equal
  std::vector<std::string> body_tags;      // inline tags of the body, first appearance order
  std::vector<AttachmentRef> attachments;  // files the body links to, for the attachment phase
  std::vector<TagLabelMatch> tag_matches;  // tags a tag-label rule claims: inline, then front matter
  std::vector<std::string> hub_link_keys;  // hub keys whose values were links
  std::vector<std::string> errors;         // findings without the file name
  std::vector<std::string> warnings;
  // Findings a build warns about and a check refuses (a front-matter key written twice).
  std::vector<std::string> check_errors;
  // Among all the findings, those about values the build does not keep as written (an integer
  // past 64 bits kept as text, a key written twice, a front matter it cannot read).
  std::vector<std::string> values_not_kept;
  DerivedStructure structure;
  std::optional<std::string> body;  // only when the build keeps bodies
};

// The note takes no part in the build (front matter required and missing, or kg_skip: true).
struct Skipped {
  enum class Why : std::uint8_t {
    Asked,              // kg_skip: true
    NoFrontmatter,      // front matter required and missing
    ByteOrderMark,      // front matter required, and a byte-order mark hides the note's own
    Unclosed,           // front matter required, and its opening `---` is never closed
  } why = Why::Asked;
};

using ReadOutcome = std::variant<VaultNote, Skipped, Failure>;

// Reads one note file: "reading {}: {}" (the full path, the reason) when it cannot be read.
// Safe to call for different entries on many threads at once.
ReadOutcome read_note(const WalkEntry& entry, const BuildOptions& options);

// The reference of a text that is one whole wiki link ("[[Beta#Intro|b]]" gives Beta, a
// trailing ".md" removed); nothing for anything else.
std::optional<std::string> note_ref(std::string_view text);
// The references of a String holding one whole wiki link, or of a non-empty List whose every
// element is one; nothing otherwise.
std::optional<std::vector<std::string>> note_ref_value(const Value& value);

// The front-matter keys whose values name other notes, in byte order: every key but `tags`,
// `aliases` and `kg_skip` whose value note_ref_value reads as references.
// Keys of `text_keys` (see parse_frontmatter) are left out.
std::vector<std::string> reference_field_keys(const FrontmatterMap& frontmatter,
                                              const std::set<std::string>* text_keys = nullptr);

}  // namespace tovlex::okf

namespace tovlex::vault {

// Records the links of a note without repeats. Each link is found again by a hash of its
// fields, so recording n links takes time linear in n however many the note holds.
class LinkIndex {
 public:
  // Appends `link` to `links` unless an equal link is already there (the first keeps its
  // place). Links appended to `links` by other means since the last call are indexed first.
  void record(std::vector<okf::NoteLink>& links, okf::NoteLink link);

 private:
  std::unordered_multimap<std::size_t, std::size_t> at_;  // hash -> position in links
  std::size_t indexed_ = 0;                                // links[0, indexed_) are in at_
};

}  // namespace tovlex::vault
