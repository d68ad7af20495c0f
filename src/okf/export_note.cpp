#include "okf/export_note.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/datatypes/unicode_case.h"
#include "engine/datatypes/value_text.h"
#include "engine/util/error.h"
#include "engine/util/sha256.h"
#include "engine/util/utf8.h"
#include "okf/body_links.h"
#include "okf/config.h"
#include "okf/directives.h"
#include "okf/export_frontmatter.h"
#include "okf/export_link_targets.h"
#include "okf/slug.h"
#include "okf/structure/block.h"

namespace tovlex::okf::vault_export {

namespace {

std::string_view strip_one_md(std::string_view text) {
  if (text.ends_with(".md")) text.remove_suffix(3);
  return text;
}

std::string_view trim_right(std::string_view text) { return trim_unicode_white_space_right(text); }

std::string_view strip_leading_line_feeds(std::string_view text) {
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  return text;
}

std::string_view without_md_suffix(std::string_view path) {
  if (path.size() >= 3 && path.ends_with(".md")) path.remove_suffix(3);
  return path;
}

const ExportNote& note_at(const std::vector<ExportNote>& notes, std::size_t position) {
  TOVLEX_CHECK(position < notes.size(), "an export edge points past the note list");
  return notes[position];
}

// The text a link to the edge's target writes.
std::string target_text(const ExportEdge& edge, const std::vector<ExportNote>& notes,
                        const StemCounts& stems) {
  if (const auto* position = std::get_if<std::size_t>(&edge.target)) {
    const ExportNote& target = note_at(notes, *position);
    return target.link.empty() ? link_name(stems, target.path) : target.link;
  }
  return std::get<std::string>(edge.target);
}

// The link text written for the edge's end in a note of `folder`: its target text, or, for a
// note whose link name another note claims (by its id, or a title a build finds first), its
// path, which says which note is meant.
std::string written_target(const ExportEdge& edge, const std::vector<ExportNote>& notes,
                           const StemCounts& stems, const LinkTargets& targets,
                           std::string_view folder) {
  std::string text = target_text(edge, notes, stems);
  if (const auto* position = std::get_if<std::size_t>(&edge.target);
      position && !text_leads_to_end(text, edge, targets, folder)) {
    text = std::string(without_md_suffix(note_at(notes, *position).path));
  }
  return text;
}

// The front-matter keys a build reads for a note itself rather than as a relationship list.
bool is_note_key(std::string_view key) {
  for (std::string_view own : {"id", "type", "title", "name", "tags", "aliases", "labels",
                               "kg_skip", "parent", "cssclasses"})
    if (key == own) return true;
  return false;
}

// Whether the note's title is the one a build would give it when its front matter names none:
// its `name`, else the body's first heading title (`first_heading`, empty when there is none),
// else the file stem.
bool title_is_derived(const ExportNote& note, std::string_view first_heading) {
  for (const auto& [name, value] : note.properties) {
    if (name != "name") continue;
    if (value.is_null()) break;
    if (value.is_string()) {
      if (!value.as_str().empty()) return note.title == value.as_str();
      break;
    }
    const std::string text = value.to_display_string();
    if (!text.empty()) return note.title == text;
    break;
  }
  if (!first_heading.empty()) return note.title == first_heading;
  return note.title == path_stem(note.path);
}

std::string_view first_heading_title(const BodyScan& scan) {
  for (const BodyHeading& heading : scan.headings) {
    if (!heading.title.empty()) return heading.title;
  }
  return {};
}

// The obsidian reading of links, without what the export never looks at (inline tags, path
// warnings, link properties), which changes no link's type or target.
const VaultConfig& export_link_config() {
  static const VaultConfig kObsidian = [] {
    VaultConfig config = VaultConfig::obsidian_defaults();
    config.inline_tags = false;
    config.link_path_checks = false;
    config.link_properties = false;
    return config;
  }();
  return kObsidian;
}

std::string_view note_folder(std::string_view note_path) {
  const std::size_t slash = note_path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : note_path.substr(0, slash);
}

std::vector<BodyLink> scanned_body_links(std::string_view note_path, std::string_view body,
                                         const BodyScan& scan) {
  // A web address states no relationship of this note to another, so the keys leave it out.
  std::vector<BodyLink> keys =
      links::scan_link_keys(body, scan, note_folder(note_path), export_link_config());
  directive_link_keys(scan, export_link_config(), keys);
  return keys;
}

// Whether a link target names the note as written: by its id, its title, or the path or stem
// of the file a vault build read it from (without ".md").
bool names_note(std::string_view target, const ExportNote& note) {
  if (target == note.id || (!note.title.empty() && target == note.title)) return true;
  if (!note.file_path) return false;
  return target == without_md_suffix(*note.file_path) || target == path_stem(*note.file_path);
}

// The path a Markdown link in a note of `folder` writes for the note at `path`: its file name
// beside it, else its path from the vault's root; the characters a link's path cannot hold as
// they are (white space, brackets, "#", "?", "%") percent-encoded.
std::string markdown_path(std::string_view folder, std::string_view path) {
  std::string plain;
  if (folder.empty() ? path.find('/') == std::string_view::npos
                     : path.size() > folder.size() && path.starts_with(folder) &&
                           path[folder.size()] == '/' &&
                           path.find('/', folder.size() + 1) == std::string_view::npos) {
    plain = std::string(folder.empty() ? path : path.substr(folder.size() + 1));
  } else {
    plain = fmt::format("/{}", path);
  }
  std::string out;
  for (const char c : plain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || c == '(' || c == ')' || c == '[' || c == ']' || c == '<' || c == '>' ||
        c == '#' || c == '?' || c == '%' || byte == 0x7f) {
      out += fmt::format("%{:02X}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// The body with each link rewritten that names (see names_note) the note at the end of one
// of the note's relationships of the link's type, and that the export's names send elsewhere:
// that note was given another file name (its name is another's but for case), and the link
// names it by its new one, its heading, block and shown text kept. A link that leads to a note
// it names keeps its text. Nothing when no link changes.
std::optional<std::string> relink_renamed_ends(const ExportNote& note, std::string_view body,
                                               const std::vector<BodyLink>& links,
                                               const std::vector<ExportEdge>& edges,
                                               const std::vector<ExportNote>& notes,
                                               const StemCounts& stems,
                                               const LinkTargets& targets) {
  const std::string_view folder = note_folder(note.path);
  std::vector<std::pair<std::string_view, std::string>> changes;  // (written, new text)
  for (const BodyLink& link : links) {
    const std::string_view written = link.written;
    if (written.empty() || written.data() < body.data() ||
        written.data() + written.size() > body.data() + body.size())
      continue;
    // A Markdown link's path is read from its note's folder, which the vault the note came
    // from may have had elsewhere.
    std::string named = link.target;
    if (link.markdown && note.file_path) {
      std::string_view path = written;
      if (path.ends_with(".md")) path.remove_suffix(3);
      const std::string decoded = links::percent_decode(path);
      const std::string_view from = note_folder(*note.file_path);
      named = links::normalize_path(decoded.starts_with('/') ? std::string_view(decoded).substr(1)
                                    : from.empty()           ? std::string(decoded)
                                                   : fmt::format("{}/{}", from, decoded));
    }
    const std::optional<std::size_t> now = targets.resolve(link.target, folder);
    if (now) {
      const ExportNote& reached = notes[*now];
      if (names_note(named, reached)) continue;
    }
    for (const ExportEdge& edge : edges) {
      const auto* position = std::get_if<std::size_t>(&edge.target);
      if (position == nullptr || edge.type != link.type || now == *position) continue;
      if (!names_note(named, note_at(notes, *position))) continue;
      const ExportNote& end = note_at(notes, *position);
      std::string text = link.markdown ? markdown_path(folder, end.path)
                                       : written_target(edge, notes, stems, targets, folder);
      const std::string_view read = link.markdown ? without_md_suffix(end.path) : text;
      if (!text_leads_to_end(read, edge, targets, folder)) continue;
      changes.emplace_back(written, std::move(text));
      break;
    }
  }
  if (changes.empty()) return std::nullopt;
  std::sort(changes.begin(), changes.end(),
            [](const auto& a, const auto& b) { return a.first.data() < b.first.data(); });
  std::string out;
  const char* from = body.data();
  for (const auto& [written, text] : changes) {
    out.append(from, written.data());
    out += text;
    from = written.data() + written.size();
  }
  out.append(from, body.data() + body.size());
  return out;
}

}  // namespace

// The relationship list key of a type: its letters and digits lower-cased, each gap one "_".
// A key a build reads for the note itself (TYPE's `type:` names the note's type) is written
// with its first letter upper-cased: a build reads keys as written and makes the same type of
// them. A vault has few relationship types, so each thread keeps the keys it has made.
const std::string& relationship_key(const std::string& type) {
  static thread_local std::vector<std::pair<std::string, std::string>> made;
  for (const auto& [known, key] : made)
    if (known == type) return key;
  if (made.size() >= 64) made.clear();
  std::string key = to_lower_full(slugify(type));
  if (is_note_key(key)) key[0] = static_cast<char>(key[0] - 'a' + 'A');
  return made.emplace_back(type, std::move(key)).second;
}

namespace {

// A character no file name keeps: one that some file system refuses or reads as a separator.
bool replaced_in_file_name(char32_t c) {
  return c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
         c == '\\' || c == '|' || c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t n = utf8_decode(text.substr(i), c);
    if (n == 0) {
      // A byte that is no UTF-8 could not be named in the manifest; it goes like a separator.
      out += '-';
      ++i;
      continue;
    }
    if (replaced_in_file_name(c)) {
      out += '-';
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  std::string_view left = trim_unicode_white_space_left(out);
  if (left.size() != out.size()) out.erase(0, out.size() - left.size());
  if (out.empty()) return "untitled";
  return out;
}

namespace {

bool link_syntax(char c) { return c == '#' || c == '^' || c == '[' || c == ']' || c == '|'; }

}  // namespace

std::string sanitize_note_name(std::string_view text) {
  std::string out = sanitize_file_name(text);
  std::replace_if(out.begin(), out.end(), link_syntax, '-');
  return out;
}

bool is_link_safe_name(std::string_view text) {
  return std::none_of(text.begin(), text.end(), link_syntax);
}

bool is_sanitized_file_name(std::string_view text) {
  // Exactly the names `sanitize_file_name` gives back unchanged, found without building one.
  if (text.empty() || text.back() == ' ' || text.back() == '.') return false;
  if (trim_unicode_white_space_left(text).size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = utf8_decode(text.substr(i), c);
    if (n == 0 || replaced_in_file_name(c)) return false;
    i += n;
  }
  return true;
}

std::string fit_file_name(std::string_view name, std::string_view extension) {
  std::string out;
  if (name.size() + extension.size() <= kMaxFileNameBytes) {
    out.reserve(name.size() + extension.size());
    out.append(name).append(extension);
    return out;
  }
  const std::string tag = "-" + sha256_hex(name).substr(0, 12);
  const std::size_t room = kMaxFileNameBytes - std::min(kMaxFileNameBytes, extension.size() + tag.size());
  std::size_t cut = 0;
  while (cut < name.size()) {
    char32_t c = 0;
    const std::size_t n = std::max<std::size_t>(1, utf8_decode(name.substr(cut), c));
    if (cut + n > room) break;
    cut += n;
  }
  out.assign(name.substr(0, cut));
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  out.append(tag).append(extension);
  return out;
}

std::string_view path_stem(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return strip_one_md(name);
}

std::string link_name(const StemCounts& stems, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A name of fewer than three bytes cannot end in ".md" and is its own stem.
  std::string_view stem = name.size() < 3 ? name : strip_one_md(name);
  auto it = stems.find(ascii_lower(stem));
  if (it != stems.end() && it->second >= 2) return std::string(strip_one_md(path));
  return std::string(stem);
}

std::string wikilink_text(const EdgeTableRow& row) {
  std::string out = "[[" + row.target;
  if (row.anchor) out += "#" + *row.anchor;
  if (row.label) out += "|" + *row.label;
  out += "]]";
  return out;
}

std::vector<BodyLink> body_links(std::string_view note_path, std::string_view body) {
  if (body.empty()) return {};
  return scanned_body_links(note_path, body, structure::scan_blocks(body));
}

bool edge_linked_in_body(const std::vector<BodyLink>& links, const ExportEdge& edge,
                         const LinkTargets& targets, std::string_view folder) {
  return std::any_of(links.begin(), links.end(), [&](const BodyLink& link) {
    return link_reaches(link, edge, targets, folder);
  });
}

SectionTableLookup find_section_table(std::string_view body, std::string_view heading) {
  const BodyScan scan = structure::scan_blocks(body);
  const std::string_view wanted = trim_unicode_white_space(heading);
  for (std::size_t i = 0; i < scan.headings.size(); ++i) {
    if (trim_unicode_white_space(scan.headings[i].title) != wanted) continue;
    for (const BodyBlock& block : scan.blocks) {
      if (block.section != i) continue;
      const auto* table = std::get_if<BlockKind::Table>(&block.kind.data);
      if (table == nullptr) continue;
      SectionTableFound found;
      if (!table->header.empty()) found.first_header = table->header.front().text;
      found.start = block.start;
      found.end = block.end;
      return found;
    }
    const std::size_t end =
        i + 1 < scan.headings.size() ? scan.headings[i + 1].start : body.size();
    return SectionInsertAt{end};
  }
  return SectionMissing{};
}

std::string insert_block(std::string_view text, std::size_t position, std::string_view block) {
  const std::string_view before = trim_right(text.substr(0, position));
  const std::string_view after = strip_leading_line_feeds(text.substr(position));
  std::string out;
  out.reserve(text.size() + block.size() + 4);
  if (!before.empty()) {
    out += before;
    out += "\n\n";
  }
  out += trim_right(block);
  if (after.empty()) {
    out += '\n';
  } else {
    out += "\n\n";
    out += after;
  }
  return out;
}

std::string table_cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '|') {
      out += "\\|";
    } else {
      out += c;
    }
  }
  return std::string(trim_unicode_white_space(out));
}

std::vector<EdgeTableRow> table_rows(const std::vector<ExportEdge>& edges, std::string_view type,
                                     const std::vector<BodyLink>& links,
                                     const std::vector<ExportNote>& notes,
                                     const StemCounts& stems, const LinkTargets& targets,
                                     std::string_view folder) {
  std::vector<EdgeTableRow> rows;
  for (const ExportEdge& edge : edges) {
    if (edge.type != type || edge_linked_in_body(links, edge, targets, folder)) continue;
    EdgeTableRow row;
    row.target = written_target(edge, notes, stems, targets, folder);
    for (const auto& [name, value] : edge.properties) {
      if (name == "row") {
        row.row = value.is_int64() ? std::optional<std::int64_t>(value.as_int64()) : std::nullopt;
      } else if (name == "anchor" || name == "label") {
        std::optional<std::string>& field = name == "anchor" ? row.anchor : row.label;
        if (value.is_null() || (value.is_string() && value.as_str().empty())) {
          field.reset();
        } else {
          field = value.is_string() ? std::string(value.as_str()) : format_exact_text(value);
        }
      } else if (name == "section") {
        continue;
      } else {
        // Every digit of a float, inside a list or map too: a build reads the cell as its text.
        row.columns[name] = value.is_string() ? std::string(value.as_str()) : format_exact_text(value);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string render_edge_table(std::string_view first_header, std::vector<EdgeTableRow> rows) {
  struct Keyed {
    const EdgeTableRow* row;
    std::string link;
    std::string columns;
  };
  std::vector<Keyed> order;
  order.reserve(rows.size());
  std::set<std::string> names;
  for (const EdgeTableRow& row : rows) {
    std::string joined;
    for (const auto& [name, value] : row.columns) {
      if (!joined.empty()) joined += '\x1f';
      joined += name + "=" + value;
      names.insert(name);
    }
    order.push_back({&row, wikilink_text(row), std::move(joined)});
  }
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
    if (a.row->row.has_value() != b.row->row.has_value()) return a.row->row.has_value();
    if (a.row->row && *a.row->row != *b.row->row) return *a.row->row < *b.row->row;
    if (a.link != b.link) return a.link < b.link;
    return a.columns < b.columns;
  });
  std::string out;
  auto cell = [&out](std::string_view text) {
    out += ' ';
    out += table_cell(text);
    out += " |";
  };
  out += '|';
  cell(first_header);
  for (const std::string& name : names) cell(name);
  out += "\n|";
  for (std::size_t i = 0; i <= names.size(); ++i) out += " --- |";
  for (const Keyed& k : order) {
    out += "\n|";
    cell(k.link);
    for (const std::string& name : names) {
      auto it = k.row->columns.find(name);
      cell(it == k.row->columns.end() ? std::string_view() : std::string_view(it->second));
    }
  }
  return out;
}

std::string apply_edge_tables(const ExportNote& note, std::string_view body,
                              const std::vector<ExportEdge>& edges, const EdgeTableMap& tables,
                              const std::vector<ExportNote>& notes, const StemCounts& stems,
                              const LinkTargets& targets) {
  std::vector<std::pair<std::string, std::string>> applying;  // (type, heading)
  for (const auto& [type, heading] : tables) {
    const bool has_edge = std::any_of(edges.begin(), edges.end(),
                                      [&](const ExportEdge& e) { return e.type == type; });
    if (has_edge || body.find(heading) != std::string_view::npos) {
      applying.emplace_back(type, heading);
    }
  }
  if (applying.empty()) return std::string(body);

  // The links of the old tables must not count as stating a relationship, or a row would be
  // left out of its own table on every re-export.
  std::vector<std::pair<std::size_t, std::size_t>> cut;
  for (const auto& [type, heading] : applying) {
    SectionTableLookup lookup = find_section_table(body, heading);
    if (const auto* found = std::get_if<SectionTableFound>(&lookup)) {
      cut.emplace_back(found->start, found->end);
    }
  }
  std::sort(cut.begin(), cut.end());
  std::string link_body;
  std::size_t from = 0;
  for (const auto& [start, end] : cut) {
    if (start < from) continue;  // two headings naming the same table
    link_body.append(body.substr(from, start - from));
    from = end;
  }
  link_body.append(body.substr(std::min(from, body.size())));
  const std::vector<BodyLink> links = body_links(note.path, link_body);

  std::vector<std::vector<EdgeTableRow>> all_rows;
  all_rows.reserve(applying.size());
  for (const auto& [type, heading] : applying) {
    all_rows.push_back(table_rows(edges, type, links, notes, stems, targets, note_folder(note.path)));
  }

  std::string current(body);
  for (std::size_t i = 0; i < applying.size(); ++i) {
    const std::string& heading = applying[i].second;
    std::vector<EdgeTableRow>& rows = all_rows[i];
    SectionTableLookup lookup = find_section_table(current, heading);
    if (rows.empty()) {
      if (const auto* found = std::get_if<SectionTableFound>(&lookup)) {
        const std::string_view before = trim_right(std::string_view(current).substr(0, found->start));
        const std::string_view after =
            strip_leading_line_feeds(std::string_view(current).substr(found->end));
        std::string next;
        if (before.empty()) {
          next = std::string(after);
        } else if (after.empty()) {
          next = std::string(before) + "\n";
        } else {
          next = std::string(before) + "\n\n" + std::string(after);
        }
        current = std::move(next);
      }
      continue;
    }
    if (const auto* found = std::get_if<SectionTableFound>(&lookup)) {
      std::string table = render_edge_table(found->first_header, std::move(rows));
      if (found->end > found->start && current[found->end - 1] == '\n') table += '\n';
      current = current.substr(0, found->start) + table + current.substr(found->end);
    } else if (const auto* at = std::get_if<SectionInsertAt>(&lookup)) {
      current = insert_block(current, at->position, render_edge_table("target", std::move(rows)));
    } else {
      const std::string block = "## " + heading + "\n\n" + render_edge_table("target", std::move(rows));
      current = insert_block(current, current.size(), block);
    }
  }
  return current;
}

void append_note(std::string& out, const ExportNote& note, const std::vector<ExportNote>& notes,
                 const StemCounts& stems, const OutEdges& out_edges, const EdgeTableMap& tables,
                 const LinkTargets& targets, BroughtBack& brought_back) {
  static const std::vector<ExportEdge> kNoEdges;
  auto found = out_edges.find(note.node_index);
  const std::vector<ExportEdge>& edges = found == out_edges.end() ? kNoEdges : found->second;
  // The notes the relationships lead to lie anywhere in the note list, and their paths and
  // link names are read once the body has been scanned: asking for them now lets the memory
  // fetch them meanwhile.
  for (const ExportEdge& edge : edges) {
    if (const auto* position = std::get_if<std::size_t>(&edge.target); position && *position < notes.size()) {
      __builtin_prefetch(&notes[*position].path);
      __builtin_prefetch(&notes[*position].link);
    }
  }
  std::string_view body = note.body ? std::string_view(*note.body) : std::string_view();
  // Only a vault with edge tables changes a body; any other body is written as it is.
  std::string edited;
  if (!tables.empty()) {
    edited = apply_edge_tables(note, body, edges, tables, notes, stems, targets);
    body = edited;
  }

  // The body is read once, for its first heading and its links: most bodies through their
  // outline (kept by the thread from one note to the next), any other through the full scan.
  static thread_local structure::BodyOutline outline;
  static thread_local std::vector<BodyLink> links;
  links.clear();
  std::optional<BodyScan> scan;
  bool outlined = false;
  std::string_view first_heading;
  if (!body.empty()) {
    // A comment may hold a directive, whose links only the full scan reads.
    outlined = body.find("<!--") == std::string_view::npos &&
               structure::outline_quick(body, outline);
    if (outlined) {
      for (const structure::BodyOutline::Heading& heading : outline.headings) {
        if (!heading.title.empty()) {
          first_heading = heading.title;
          break;
        }
      }
    } else {
      scan = structure::scan_blocks(body);
      first_heading = first_heading_title(*scan);
    }
  }
  // Every body's links are read: those that lead where the graph holds no relationship come
  // back in a build, and are named for the report.
  auto read_links = [&] {
    if (outlined) {
      links::outline_link_keys(body, outline, note_folder(note.path), export_link_config(), links);
    } else if (scan) {
      links = scanned_body_links(note.path, body, *scan);
    }
  };
  read_links();
  std::string relinked;
  if (!links.empty() && !edges.empty()) {
    if (std::optional<std::string> changed =
            relink_renamed_ends(note, body, links, edges, notes, stems, targets)) {
      relinked = std::move(*changed);
      body = relinked;
      outlined = false;
      scan = structure::scan_blocks(body);
      first_heading = first_heading_title(*scan);
      links.clear();
      read_links();
    }
  }
  FrontmatterMap map;
  const std::string_view stem = path_stem(note.path);
  if (note.id != stem) frontmatter_insert(map, "id", Value::string(note.id));
  // A type its folder cannot spell (a name shortened or sanitised for the file system) is
  // named, since a rebuild would otherwise take the folder's name for it.
  if (std::string_view(note.path).substr(0, note.path.find('/')) != note.type) {
    frontmatter_insert(map, "type", Value::string(note.type));
  }
  if (!note.title.empty() && !title_is_derived(note, first_heading)) {
    frontmatter_insert(map, "title", Value::string(note.title));
  }
  if (!note.labels.empty()) {
    std::vector<Value> labels;
    for (const std::string& label : note.labels) labels.push_back(Value::string(label));
    frontmatter_insert(map, "labels", Value::list(std::move(labels)));
  }
  for (const auto& [name, value] : note.properties) frontmatter_insert_borrowed(map, name, value);
  if (!links.empty()) note_brought_back(note, links, edges, tables, targets, brought_back);
  if (!edges.empty()) {
    std::map<std::string, std::set<std::string>> lists;
    // A note's relationships are mostly of one or two types, so the list of the type before
    // is tried first.
    const std::string* last_type = nullptr;
    std::set<std::string>* last_list = nullptr;
    for (const ExportEdge& edge : edges) {
      if (tables.contains(edge.type)) continue;
      if (edge_linked_in_body(links, edge, targets, note_folder(note.path))) continue;
      const std::string_view folder = note_folder(note.path);
      std::string text = target_text(edge, notes, stems);
      if (!text_leads_to_end(text, edge, targets, folder)) {
        text = written_target(edge, notes, stems, targets, folder);
        // A provisional node's name has no other spelling: where a note claims it, the
        // relationship is named instead of written.
        if (!text_leads_to_end(text, edge, targets, folder)) {
          note_misled(note, text, edge, targets, brought_back);
          continue;
        }
      }
      if (last_type == nullptr || *last_type != edge.type) {
        last_type = &edge.type;
        last_list = &lists[relationship_key(edge.type)];
      }
      last_list->insert(std::move(text));
    }
    for (auto& [key, targets] : lists) {
      frontmatter_insert(map, key, LinkList{std::vector<std::string>(targets.begin(), targets.end())});
    }
  }
  const std::size_t start = out.size();
  out += "---\n";
  const std::size_t yaml_start = out.size();
  write_frontmatter_map(map, 0, out);
  if (out.size() == yaml_start) {
    out.resize(start);
  } else {
    out += "---\n";
  }
  out += body;
  if (!body.empty() && body.back() != '\n') out += '\n';
}

std::string render_note(const ExportNote& note, const std::vector<ExportNote>& notes,
                        const StemCounts& stems, const OutEdges& out_edges,
                        const EdgeTableMap& tables) {
  std::string out;
  const LinkTargets targets(notes, /*anchors_reach_notes=*/true);
  BroughtBack brought_back;
  append_note(out, note, notes, stems, out_edges, tables, targets, brought_back);
  return out;
}

}  // namespace tovlex::okf::vault_export
