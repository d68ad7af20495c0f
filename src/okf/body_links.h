// The links, embeds, attachments and inline tags of a note body.
//
// The body is cut into segments along the structure the block scanner found (headings, blocks,
// list items, table cells, comments, directives); segments inside fenced code, "%%" comments and
// directive comments are not read. Each segment knows the heading it stands under, which may
// give its links their relationship type. Inline code is masked, so a link written as code is
// prose. Markdown links are read in every dialect, wiki links and embeds where the dialect
// reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "okf/config.h"
#include "okf/note.h"
#include "okf/structure/block.h"

namespace tovlex::okf {

struct TagSpan {
  std::string tag;  // without its '#'
  std::size_t start = 0;
  std::size_t end = 0;
};

struct WikiTarget {
  std::string target;
  std::optional<std::string> fragment;
  std::optional<std::string> alias;
};

struct BodyLinks {
  std::vector<NoteLink> links;  // no two equal
  vault::LinkIndex link_index;  // finds the links recorded so far
  std::vector<std::string> tags;
  std::vector<AttachmentRef> attachments;
  std::vector<std::string> path_warnings;  // no two equal
  std::vector<std::string> type_warnings;  // no two equal
  std::vector<TagSpan> tag_spans;
};

}  // namespace tovlex::okf

namespace tovlex::okf::links {

// A link as an export compares it: its relationship type, its target as a build resolves it
// (without trailing ".md"s), and whether it names a heading or block of that note.
struct LinkKey {
  std::string type;
  std::string target;
  bool anchored = false;
  // The target as the body writes it, before any "#" or "|" (a Markdown link's path before any
  // "#" or "?"): a view into the text scanned, so that an export can write another name in its
  // place. Empty for a link read elsewhere (a directive's).
  std::string_view written = {};
  bool markdown = false;  // a Markdown link, whose target is a path
};

struct LinkContext {
  std::optional<std::string> edge_type;  // the section's relationship type
  std::string_view folder;
  const VaultConfig* config = nullptr;
  std::optional<std::string> section;
  // When set, the links that name notes go here as keys instead of into the BodyLinks.
  std::vector<LinkKey>* keys = nullptr;
};

BodyLinks scan_body_links(std::string_view body, const BodyScan& scan, std::string_view folder,
                          const VaultConfig& config);

// The links of the body that name notes (no web address), read as scan_body_links reads them,
// as keys; a link written twice is there twice.
std::vector<LinkKey> scan_link_keys(std::string_view body, const BodyScan& scan,
                                    std::string_view folder, const VaultConfig& config);

// scan_link_keys for a body `structure::outline_quick` took, from its outline: the same keys in
// the same order, into `keys` (emptied first).
void outline_link_keys(std::string_view body, const structure::BodyOutline& outline,
                       std::string_view folder, const VaultConfig& config,
                       std::vector<LinkKey>& keys);

// Reads one segment; `masked` is the same segment with the link characters of inline code
// replaced by NUL bytes.
void extract_segment_links(const LinkContext& context, std::string_view segment,
                           std::string_view masked, BodyLinks& out);

// The relationship type a heading gives the links under it: a `heading_edges` entry (ASCII case
// ignored), else a built-in word (citation, join, reference, related, depend), else none.
std::optional<std::string> section_edge_type(std::string_view title, const VaultConfig& config);

WikiTarget split_wiki_target(std::string_view inner, std::optional<std::string_view> alias);
std::optional<WikiTarget> first_wiki_link(std::string_view text);
std::string percent_decode(std::string_view text);
bool is_note_target(std::string_view text);
std::string normalize_path(std::string_view path);

}  // namespace tovlex::okf::links
