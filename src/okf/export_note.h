// One exported note's text: the records the export driver hands over, the note writer that
// turns a node and its outgoing relationships into a Markdown file, the edge tables written into
// note bodies, and the naming rules (file-name components, link targets) the export shares.
//
// The text is made so that a vault build reads it back as the same node: id and title only
// where a build would not derive the same values, relationships as front-matter link lists
// unless the body or an edge table already carries them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "okf/body_links.h"

namespace tovlex::okf::vault_export {

using NamedValues = std::vector<std::pair<std::string, Value>>;

struct ExportNote {
  std::string type;
  std::string id;     // a text id unchanged, null as "", anything else its display text
  std::string title;  // by the same rule
  NamedValues properties;  // sorted by name
  std::string path;        // vault-relative, assigned by the export
  std::string link;        // link_name of the path, once the stems are counted ("" before)
  std::optional<std::string> file_path;
  // The node's `file_path` of any kind, when it is the node's own data rather than the path a
  // vault build gave it; written under a free key when the note lands elsewhere.
  std::optional<Value> own_file_path;
  std::optional<std::string> body;
  std::vector<std::string> labels;  // beside the type, written as `labels:`
  // The tags a build of the note makes, as written (see TagsRebuilt::made).
  std::vector<std::string> tags_made;
  std::uint32_t node_index = 0;
};

struct ExportEdge {
  std::string type;
  NamedValues properties;  // kept only for types that get an edge table
  // An exported note as its position in the sorted note list, or a provisional node's id.
  std::variant<std::size_t, std::string> target;
};

// Node index of an exported note -> its relationships, in edge-index order.
using OutEdges = absl::flat_hash_map<std::uint32_t, std::vector<ExportEdge>>;
// ASCII-lower-cased file stem -> how many exported notes have it.
using StemCounts = absl::flat_hash_map<std::string, std::uint32_t>;
// Relationship type -> heading of its table.
using EdgeTableMap = std::map<std::string, std::string>;

// A text made safe as one folder or file name component ("untitled" for what would be empty).
std::string sanitize_file_name(std::string_view text);
// Whether `sanitize_file_name` gives the text back as it is.
bool is_sanitized_file_name(std::string_view text);
// A text made safe as the folder or file name of a note: `sanitize_file_name`, and each
// character a wiki link reads as its own syntax ("#" a heading, "^" a block, "[" and "]" the
// brackets) becomes "-" as well, so that the link written to the note finds it again.
std::string sanitize_note_name(std::string_view text);
// Whether a link to a note of this file name (or folder) reads the whole name back.
bool is_link_safe_name(std::string_view text);

// The longest file or folder name, in bytes, that the common file systems hold.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// `name` followed by `extension` as one name component of at most kMaxFileNameBytes: a longer
// name is cut on a character boundary and ends in a digest of the whole name, so two long names
// that share their start still get two names.
std::string fit_file_name(std::string_view name, std::string_view extension);

// The last "/" component of a path without one trailing ".md".
std::string_view path_stem(std::string_view path);

// The wiki-link target of an exported note: its stem, or its path without ".md" when two or
// more exported notes share the stem (ASCII case ignored).
std::string link_name(const StemCounts& stems, std::string_view path);

struct EdgeTableRow {
  std::optional<std::int64_t> row;
  std::string target;
  std::optional<std::string> anchor;
  std::optional<std::string> label;
  std::map<std::string, std::string> columns;
};

// "[[target#anchor|label]]", each part only when present.
std::string wikilink_text(const EdgeTableRow& row);

// A link of a body as the export compares it: its type, and its target without trailing ".md"s,
// ASCII lower-cased.
using BodyLink = links::LinkKey;

class LinkTargets;
struct BroughtBack;

std::vector<BodyLink> body_links(std::string_view note_path, std::string_view body);
// Whether a link of the body (of a note in `folder`) leads a build to the edge's end under the
// exported names, so that the edge needs no link of its own.
bool edge_linked_in_body(const std::vector<BodyLink>& links, const ExportEdge& edge,
                         const LinkTargets& targets, std::string_view folder);

struct SectionTableFound {
  std::string first_header;
  std::size_t start = 0;
  std::size_t end = 0;
};
struct SectionInsertAt {
  std::size_t position = 0;
};
struct SectionMissing {};
using SectionTableLookup = std::variant<SectionTableFound, SectionInsertAt, SectionMissing>;

SectionTableLookup find_section_table(std::string_view body, std::string_view heading);
std::string insert_block(std::string_view text, std::size_t position, std::string_view block);
std::string table_cell(std::string_view text);
std::vector<EdgeTableRow> table_rows(const std::vector<ExportEdge>& edges, std::string_view type,
                                     const std::vector<BodyLink>& links,
                                     const std::vector<ExportNote>& notes,
                                     const StemCounts& stems, const LinkTargets& targets,
                                     std::string_view folder);
std::string render_edge_table(std::string_view first_header, std::vector<EdgeTableRow> rows);
std::string apply_edge_tables(const ExportNote& note, std::string_view body,
                              const std::vector<ExportEdge>& edges, const EdgeTableMap& tables,
                              const std::vector<ExportNote>& notes, const StemCounts& stems,
                              const LinkTargets& targets);

// The front-matter key a note's relationships of `type` are listed under.
const std::string& relationship_key(const std::string& type);

// Appends the complete file text of one note; the body links a build would make relationships
// of that the graph does not hold are added to `brought_back`.
void append_note(std::string& out, const ExportNote& note, const std::vector<ExportNote>& notes,
                 const StemCounts& stems, const OutEdges& out_edges, const EdgeTableMap& tables,
                 const LinkTargets& targets, BroughtBack& brought_back);
// The complete file text of one note.
std::string render_note(const ExportNote& note, const std::vector<ExportNote>& notes,
                        const StemCounts& stems, const OutEdges& out_edges,
                        const EdgeTableMap& tables);

}  // namespace tovlex::okf::vault_export
