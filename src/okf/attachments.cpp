/*
 * Matches the file references gathered from notes against the files the walk listed, and turns the
 * outcome into graph nodes, pending edges and warnings. AttachmentIndex is built once per run and
 * holds pointers into the walk's entries, so those must stay in place while it is used. The
 * attachments phase resolves the references of all notes first, collecting per-file and per-target
 * state in ordered maps. It then writes the rows of found files, then the placeholder rows, and
 * passes the warnings on last. Edges are not written here but returned as pending rows, whose
 * target ids equal the `path` cells of the node rows.
 */
#include "okf/attachments.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "okf/body_links.h"
#include "okf/build/node_rows.h"

namespace tovlex::okf {

namespace {

// The result is a view into `path`, so it lives no longer than the argument. "img/cat.png" gives
// "cat.png", and a path without '/' comes back whole.
std::string_view attachment_file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Stores the addresses of the elements of `entries`: the vector must outlive the index and must
// not grow or be reordered meanwhile.
AttachmentIndex::AttachmentIndex(const std::vector<WalkEntry>& entries) {
  paths_.reserve(entries.size());
  for (const WalkEntry& e : entries) {
    paths_.insert_or_assign(e.rel_path, &e);
    // Entries sharing a name pile up in walk order, which later is the order of the candidates in
    // an ambiguity warning.
    names_[std::string(attachment_file_name(e.rel_path))].push_back(&e);
  }
}

// The comparison is byte for byte, so case matters and the caller must normalise the path first.
// Null means no listed file has that path.
const WalkEntry* AttachmentIndex::by_path(const std::string& rel_path) const {
  auto it = paths_.find(rel_path);
  return it == paths_.end() ? nullptr : it->second;
}

// A returned list holds at least one entry, because a name enters the map together with its first
// file.
const std::vector<const WalkEntry*>* AttachmentIndex::by_name(const std::string& name) const {
  auto it = names_.find(name);
  return it == names_.end() ? nullptr : &it->second;
}

std::string_view note_folder(std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  // "a.md" and "/a.md" both give the empty folder, which makes resolve_attachment skip the
  // folder-relative lookup.
  if (slash == std::string_view::npos || slash == 0) return {};
  return rel_path.substr(0, slash);
}

// The first lookup that succeeds decides. From folder "notes/a", the target "../img/x.png" is
// tried as "notes/img/x.png", then as "img/x.png" from the root, and last by the bare name
// "x.png".
AttachmentResolution resolve_attachment(const AttachmentIndex& index, std::string_view folder,
                                        std::string_view target) {
  // Has to be read before the leading slashes are stripped below, since afterwards a root-relative
  // target looks like any other.
  const bool absolute = target.starts_with('/');
  while (target.starts_with('/')) target.remove_prefix(1);
  AttachmentResolution out;
  // Normalising drops every "." and ".." that would climb past the root, so both lookups stay
  // among the vault's own paths.
  if (!absolute && !folder.empty()) {
    std::string joined = std::string(folder) + "/" + std::string(target);
    if (const WalkEntry* e = index.by_path(links::normalize_path(joined))) {
      out.kind = AttachmentResolution::Kind::Resolved;
      out.entry = e;
      return out;
    }
  }
  std::string root_path = links::normalize_path(target);
  if (const WalkEntry* e = index.by_path(root_path)) {
    out.kind = AttachmentResolution::Kind::Resolved;
    out.entry = e;
    return out;
  }
  // Only the last component is compared, so a target with an outdated folder still finds its file
  // as long as the name is unique in the vault.
  if (const auto* named = index.by_name(std::string(attachment_file_name(root_path)))) {
    if (named->size() == 1) {
      out.kind = AttachmentResolution::Kind::Resolved;
      out.entry = named->front();
      return out;
    }
    // Two or more files bear the name. Picking one would depend on walk order, so the paths are
    // reported as candidates instead.
    out.kind = AttachmentResolution::Kind::Ambiguous;
    for (const WalkEntry* e : *named) out.candidates.push_back(e->rel_path);
  }
  // Set only when nothing was resolved. It is the root-relative form without the note's folder, so
  // notes in different folders that write the same target share one placeholder.
  out.root_path = std::move(root_path);
  return out;
}

// Looks at the file name alone, so a dot in a folder name does not count. "a.b/Makefile" gives an
// empty string and "x.tar.GZ" gives "gz".
std::string attachment_extension(std::string_view path) {
  std::string_view name = attachment_file_name(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The match is exact, so callers pass the lower-cased result of attachment_extension. The returned
// views point at string literals and stay valid for the whole run.
std::string_view media_type_for_extension(std::string_view extension) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"ico", "image/vnd.microsoft.icon"},
      {"avif", "image/avif"},
      {"heic", "image/heic"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"md", "text/markdown"},
      {"markdown", "text/markdown"},
      {"csv", "text/csv"},
      {"tsv", "text/tab-separated-values"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"yml", "application/yaml"},
      {"yaml", "application/yaml"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"doc", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"webm", "video/webm"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"ttf", "font/ttf"},
      {"woff2", "font/woff2"},
  };
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return type;
  return "application/octet-stream";
}

// Other image types, such as SVG or TIFF, count as "Attachment". The label also decides the edge
// type and whether a node gets a `text` column, so a change here moves files between both kinds.
std::string_view attachment_label(std::string_view media_type) {
  if (media_type == "image/png" || media_type == "image/jpeg" || media_type == "image/gif" ||
      media_type == "image/webp") {
    return "Image";
  }
  return "Attachment";
}

std::string unresolved_attachment_text(const AttachmentResolution& resolution) {
  // Every kind but Ambiguous takes the short form. With candidates "a/x.png" and "b/x.png" the
  // long form lists both in backticks, separated by a comma.
  if (resolution.kind != AttachmentResolution::Kind::Ambiguous) {
    return fmt::format("missing attachment: `{}`", resolution.root_path);
  }
  std::string candidates;
  for (const std::string& c : resolution.candidates) {
    if (!candidates.empty()) candidates += ", ";
    candidates += fmt::format("`{}`", c);
  }
  return fmt::format("missing attachment `{}`: the filename matches {} \u2014 qualify it",
                     resolution.root_path, candidates);
}

namespace {

// What is known of one found file, gathered over all notes that refer to it and keyed by its vault
// path.
struct ResolvedAttachment {
  std::optional<std::int64_t> modified;
  std::string label;
  std::string mime;
  std::uint64_t size = 0;
  std::vector<std::string> texts;    // in the order first offered
  std::set<std::string> texts_seen;  // a picture many notes embed is checked in log time
};

// One entry per distinct target that found no single file, keyed by its root path.
struct UnresolvedAttachment {
  std::string label;
  bool ambiguous = false;
};

Value attachment_mtime(std::optional<std::int64_t> seconds) {
  if (!seconds) return Value::null();
  std::int64_t days = *seconds / 86400;
  std::int64_t rest = *seconds % 86400;
  // Integer division rounds toward zero, so times before 1970 need a floor correction. For -1
  // second, days is 0 and rest is -1; the correction gives day -1 and second 86399, which is
  // 23:59:59 on 1969-12-31.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // A day count outside what Date can hold gives a null cell rather than a failure.
  std::optional<Date> date = Date::from_days(days);
  if (!date) return Value::null();
  return Value::timestamp(*date, static_cast<std::uint32_t>(rest), 0);
}

}  // namespace

// A failing upsert ends the phase at once: rows written before it stay in the graph, and the
// warnings have not reached the report yet.
std::variant<PendingEdges, Failure> attachments(DirGraph& graph,
                                                const std::vector<VaultNote>& notes,
                                                const std::vector<WalkEntry>& entries,
                                                bool keep_attachments, VaultReport& report) {
  PendingEdges result;
  // Each reference is an edge, with its own ordinal and text.
  result.one_edge_per_row = {"HAS_IMAGE", "HAS_ATTACHMENT"};
  if (!keep_attachments) return result;
  const AttachmentIndex index(entries);
  // Ordered maps make node rows and warnings come out in path order, whichever note mentioned a
  // file first.
  std::map<std::string, ResolvedAttachment> resolved;
  std::map<std::string, UnresolvedAttachment> unresolved;
  std::map<std::string, std::string> warnings;

  using RefKey = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
  for (const VaultNote& note : notes) {
    std::vector<RefKey> seen;
    std::map<PendingEdgeKey, std::int64_t> per_note;
    const std::string_view folder = note_folder(note.rel_path);
    for (const AttachmentRef& ref : note.attachments) {
      AttachmentResolution r = resolve_attachment(index, folder, ref.target);
      std::string target_id;
      std::string label;
      if (r.kind == AttachmentResolution::Kind::Resolved) {
        const WalkEntry& e = *r.entry;
        const std::string mime(media_type_for_extension(attachment_extension(e.rel_path)));
        // The first reference creates the entry. Later ones overwrite size, time and type with the
        // same values, as they come from the same walk entry.
        ResolvedAttachment& a = resolved[e.rel_path];
        a.modified = e.modified;
        a.size = e.size;
        a.label = attachment_label(mime);
        a.mime = mime;
        // An image is described by the words around it: the alt text of each reference and the
        // titles of the embedding notes. One picture with alt "my cat" in the note "Pets" collects
        // "my cat", then "Pets".
        if (a.label == "Image") {
          auto offer = [&a](const std::string& text) {
            if (!text.empty() && a.texts_seen.insert(text).second) a.texts.push_back(text);
          };
          if (ref.text) offer(*ref.text);
          offer(note.title);
        }
        target_id = e.rel_path;
        label = a.label;
      } else {
        label = attachment_label(media_type_for_extension(attachment_extension(r.root_path)));
        const bool ambiguous = r.kind == AttachmentResolution::Kind::Ambiguous;
        // Keeping the first outcome loses nothing: label and ambiguity follow from the root path
        // and the index alone, so a later reference to the same target would give the same.
        unresolved.try_emplace(r.root_path, UnresolvedAttachment{label, ambiguous});
        if (!warnings.contains(r.root_path)) {
          warnings.emplace(r.root_path, unresolved_attachment_text(r));
        }
        target_id = r.root_path;
      }
      // References of one note that agree in target, section and text make one edge; a different
      // alt text or section makes another. The key copies target_id, which is moved into the edge
      // row further down.
      RefKey key{target_id, ref.section, ref.text};
      // Repeats are skipped before the ordinal is taken, so a note's ordinals have no gaps.
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));

      const std::string edge = label == "Image" ? "HAS_IMAGE" : "HAS_ATTACHMENT";
      // A note's rows of one kind are added while that note is read and note ids are unique,
      // so a count per note and kind equals the rows of the group from this note, without
      // scanning a group that grows with the whole vault.
      const std::int64_t ordinal = per_note[PendingEdgeKey{edge, note.label, label}]++;
      std::vector<PropEntry> props;
      props.push_back(PropEntry{"ordinal", Value::int64(ordinal)});
      if (ref.text) props.push_back(PropEntry{"alt", Value::string(*ref.text)});
      if (ref.section) props.push_back(PropEntry{"section", Value::string(*ref.section)});
      result.add(edge, note.label, label,
                 PendingEdgeRow{note.id, std::move(target_id), std::move(props)});
    }
  }

  // Groups the files by label through pointers into `resolved`, which must not change from here
  // on.
  std::map<std::string, std::vector<const std::pair<const std::string, ResolvedAttachment>*>> real;
  for (const auto& entry : resolved) real[entry.second.label].push_back(&entry);
  for (const auto& [label, files] : real) {
    report.add_node_count(label, files.size());
    const bool image = label == "Image";
    std::vector<std::string> columns{"path", "title", "mime", "size_bytes", "mtime"};
    // Column order and cell order must agree: the optional text column is last here and last in
    // the row below.
    if (image) columns.emplace_back("text");
    std::vector<std::vector<Value>> rows;
    rows.reserve(files.size());
    for (const auto* file : files) {
      const auto& [path, a] = *file;
      std::vector<Value> row{Value::string(path), Value::string(attachment_file_name(path)),
                             Value::string(a.mime),
                             Value::int64(static_cast<std::int64_t>(a.size)),
                             attachment_mtime(a.modified)};
      if (image) {
        std::string text;
        for (const std::string& piece : a.texts) {
          if (!text.empty()) text += '\n';
          text += piece;
        }
        row.push_back(Value::string(text));
      }
      rows.push_back(std::move(row));
    }
    if (auto failure =
            upsert_vault_rows(graph, std::move(columns), std::move(rows), label, "path", "title", "update")) {
      return *failure;
    }
  }

  // Both figures count distinct targets, not references, and the ambiguous ones are included in
  // the missing total.
  report.missing_attachments = unresolved.size();
  report.ambiguous_attachments = static_cast<std::uint64_t>(std::count_if(
      unresolved.begin(), unresolved.end(), [](const auto& u) { return u.second.ambiguous; }));

  // A placeholder takes its label from the target's extension, so a lost "cat.png" is still an
  // Image node and its HAS_IMAGE edge has an end to attach to.
  std::map<std::string, std::vector<const std::string*>> placeholders;
  for (const auto& [path, u] : unresolved) placeholders[u.label].push_back(&path);
  for (const auto& [label, paths] : placeholders) {
    report.add_node_count(label, paths.size());
    std::vector<std::vector<Value>> rows;
    rows.reserve(paths.size());
    for (const std::string* path : paths) {
      rows.push_back({Value::string(*path), Value::string(attachment_file_name(*path)),
                      Value::boolean(true),
                      Value::boolean(true)});
    }
    if (auto failure = upsert_vault_rows(graph, {"path", "title", "_provisional", "missing"},
                                         std::move(rows), label, "path", "title", "preserve")) {
      return *failure;
    }
  }
  // One warning per target, however many notes refer to it, in path order.
  for (auto& [path, text] : warnings) report.warnings.push_back(std::move(text));
  return result;
}

}  // namespace tovlex::okf
