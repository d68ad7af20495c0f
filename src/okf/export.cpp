#include "okf/export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <set>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/datatypes/format.h"
#include "engine/datatypes/unicode_case.h"
#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/export/own_field_names.h"
#include "engine/io/file/guarded_write.h"
#include "engine/languages/cypher/executor/expression/regex_cache.h"
#include "engine/recipes/recipe_store.h"
#include "engine/recipes/skill_store.h"
#include "engine/util/and_list.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"
#include "engine/util/utf8.h"
#include "okf/declaration.h"
#include "okf/export_built_nodes.h"
#include "okf/export_files.h"
#include "okf/export_frontmatter.h"
#include "okf/export_into_source.h"
#include "okf/export_link_targets.h"
#include "okf/export_losses.h"
#include "okf/export_note.h"
#include "okf/export_tags.h"
#include "okf/fingerprint.h"
#include "okf/frontmatter.h"
#include "okf/walk.h"

namespace tovlex::okf {

namespace {

using vault_export::DirHandle;
using vault_export::EdgeTableMap;
using vault_export::ExportEdge;
using vault_export::ExportNote;
using vault_export::ExportWriter;
using vault_export::FileBytes;
using vault_export::FileRead;
using vault_export::FileRefused;
using vault_export::Manifest;
using vault_export::OutEdges;
using vault_export::StemCounts;
using vault_export::WriteOutcome;
using vault_export::fit_file_name;
using vault_export::relationship_key;
using vault_export::sanitize_file_name;

constexpr std::string_view kTovlexDir = ".tovlex";
constexpr std::string_view kVaultDeclarationName = "vault.yaml";

// Frees the items of a list on the pool, leaving their empty shells: for a large vault they are
// tens of thousands of small blocks, and freeing them one after the other on the calling thread
// would add a serial tail to every export.
template <class T>
void release_items(std::vector<T>& items) {
  parallel::parallel_for(items.size(),
                         [&](std::size_t i) { [[maybe_unused]] T gone = std::move(items[i]); });
}


bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A recorded source root is a path stored inside the graph file, so it is trusted only when it
// still names a vault (a folder holding `.tovlex` or `.obsidian`); otherwise a graph from
// elsewhere could make the export copy arbitrary local files into the target.
bool looks_like_vault(const std::string& root) {
  return is_dir(root) && (is_dir(root + "/.tovlex") || is_dir(root + "/.obsidian"));
}

// An attachment id names a file under the source root: a plain relative path whose segments
// are not hidden (a graph's attachment never lives in `.tovlex`, `.git` or `.ssh`).
bool is_attachment_id(std::string_view id) {
  if (!vault_export::is_plain_relative_path(id)) return false;
  if (id.front() == '.') return false;
  return id.find("/.") == std::string_view::npos;
}

std::string lower(std::string_view s) { return ascii_lower(s); }

// (node type, property, the front-matter key it is written under, why) -> notes.
using RenamedKeys =
    std::map<std::tuple<std::string, std::string, std::string, std::string>, std::uint64_t>;

struct Collected {
  std::vector<ExportNote> notes;
  std::vector<std::string> attachments;
  absl::flat_hash_map<std::uint32_t, std::string> provisional;
  std::map<std::string, std::uint64_t> derived_left_out;  // per node type
  // Per node type of the written notes: the kinds of its ids that are no texts (a note's
  // `id:` is a text, so a build reads them back as texts).
  std::map<std::string, std::set<ValueTag>> ids_as_text;
  // The same for the titles (a note's `title:` is a text too).
  std::map<std::string, std::set<ValueTag>> titles_as_text;
  RenamedKeys renamed;
  std::map<std::string, std::uint64_t> untitled;  // per node type: notes without a title
  // Per node type: the TAGGED relationships to Tag nodes that no `tags:` or inline tag of the
  // note names, the notes that hold them, and the first of them as "note → tag".
  struct LostTags {
    std::uint64_t relationships = 0;
    std::uint64_t notes = 0;
    std::string first;
  };
  std::map<std::string, LostTags> lost_tags;
  // Per node type, by the same count: the TAGGED relationships the inline tags of the bodies
  // make that the graph does not hold.
  std::map<std::string, LostTags> tags_brought_back;
  // (node type, property) -> the notes whose value nests deeper than a build reads, and the
  // first of them.
  std::map<std::pair<std::string, std::string>, std::pair<std::uint64_t, std::string>> too_deep;
  std::map<std::string, std::uint64_t> shared_ids;  // per node type: ids another note holds too
  vault_export::KindsChangedMap kinds_changed;
  // Per node type and kind (an empty text, or null): ids a build reads as no id at all.
  std::map<std::pair<std::string, bool>, std::uint64_t> blank_ids;
};

// What one node is to the export.
struct NodeRole {
  enum class Kind : std::uint8_t { Skipped, Attachment, Provisional, Note } kind = Kind::Skipped;
  std::string id;  // of an attachment or a provisional node
  ExportNote note;
  bool derived = false;  // made by a build from a note body
  ValueTag id_kind = ValueTag::String;     // of a note's id
  ValueTag title_kind = ValueTag::String;  // of its title
  // The properties written under another front-matter key: (property, key, why).
  std::vector<std::tuple<std::string, std::string, std::string>> renamed;
  vault_export::TagsRebuilt tags;  // the Tag nodes a build of the note does not make, or makes
  std::vector<std::string> too_deep;   // properties written as JSON text, nested too deep
  // Properties holding kinds a build reads back as others, with those kinds.
  std::vector<std::pair<std::string, std::set<ValueTag>>> kinds_changed;
};

constexpr std::string_view kOwnConceptId = "a build sets `concept_id:` to the note's id";
constexpr std::string_view kOwnFilePath = "a build sets `file_path:` to the note's own path";

// Why a build would not read a front-matter key of this name back as the property of that
// name (a key the vault uses for itself); none for every other name.
std::optional<std::string_view> vault_own_key(std::string_view name) {
  if (name == "type") return "`type:` names a note's type";
  if (name == "kg_skip") return "`kg_skip:` tells a build to leave the note out";
  if (name == "parent") return "`parent:` names a note's parent";
  if (name == "cssclasses") return "a build leaves `cssclasses:` out";
  if (name == "tags") return "`tags:` holds a note's tags, which a build makes Tag nodes of";
  if (name == "aliases") return "`aliases:` names other titles links may use for a note";
  if (name == "labels") return "`labels:` names a note's labels beside its type";
  return std::nullopt;
}

// Whether every item of `value` is a non-empty text (and there is one).
bool nonempty_texts(const Value& value) {
  if (!value.is_list() || value.as_list().empty()) return false;
  const ValueList& items = value.as_list();
  return std::all_of(items.begin(), items.end(),
                     [](const Value& v) { return v.is_string() && !v.as_str().empty(); });
}

// Whether a `tags` or `aliases` property is what a vault build makes of the key of that name,
// so that writing it under the key builds it back as it is: aliases as a list of texts, tags
// as a text or a list of texts each of which the node is TAGGED with (a Tag node a build made
// of it).
bool vault_made(std::string_view name, const Value& value,
                const vault_export::TaggedTags& tagged) {
  if (name == "aliases") return nonempty_texts(value);
  return vault_export::tags_build_back(value, tagged);
}

// How the kinds of ids are named in the warning that they come back as text.
std::string_view id_kind_plural(ValueTag tag) {
  switch (tag) {
    case ValueTag::Int64:
    case ValueTag::UniqueId:
    case ValueTag::NodeRef: return "integers";
    case ValueTag::Float64: return "floats";
    case ValueTag::Boolean: return "Booleans";
    case ValueTag::DateTime: return "dates";
    case ValueTag::Timestamp: return "date-times";
    case ValueTag::List: return "lists";
    case ValueTag::Map: return "maps";
    case ValueTag::Point: return "points";
    case ValueTag::Duration: return "durations";
    default: return "values of other kinds";
  }
}

// The kinds named in a sentence: "floats", "floats and dates", "lists, maps and dates".
std::string kinds_listed(const std::set<ValueTag>& kinds) {
  std::vector<std::string_view> names;
  for (ValueTag tag : kinds) {
    const std::string_view name = id_kind_plural(tag);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return and_listed(names);
}

// The warnings for what the notes write under another name or kind than the graph holds.
void note_changed_fields(const Collected& collected, std::vector<std::string>& warnings) {
  for (const auto& [type, kinds] : collected.ids_as_text) {
    warnings.push_back(fmt::format(
        "the ids of type '{}' include {}, which a vault holds as text (`id:` is a string); a "
        "build reads them back as texts",
        type, kinds_listed(kinds)));
  }
  for (const auto& [type, kinds] : collected.titles_as_text) {
    warnings.push_back(fmt::format(
        "the titles of type '{}' include {}, which a vault holds as text (`title:` is a "
        "string); a build reads them back as texts (a float, or a list or map, with every digit "
        "of its floats)",
        type, kinds_listed(kinds)));
  }
  for (const auto& [type, count] : collected.shared_ids) {
    warnings.push_back(fmt::format(
        "the ids of {} note(s) of type '{}' are held by another note too, and a vault holds one "
        "note per id: a build gives each of them its path, without `.md`, as its id",
        count, type));
  }
  for (const auto& [what, count] : collected.blank_ids) {
    warnings.push_back(fmt::format(
        "the ids of {} note(s) of type '{}' are {}, which a build reads as no id: a build gives "
        "each of them its file name, without `.md`, as its id",
        count, what.first, what.second ? "null" : "empty texts"));
  }
  for (const auto& [type, count] : collected.untitled) {
    warnings.push_back(fmt::format(
        "the {} node(s) of type '{}' without a title are written as notes a build titles after "
        "their file names",
        count, type));
  }
  for (const auto& [what, found] : collected.too_deep) {
    warnings.push_back(fmt::format(
        "the property '{}' of {} node(s) of type '{}' (first: '{}') nests lists and maps deeper "
        "than a vault build reads ({} levels, the note's own front matter included), so it is "
        "written as its JSON text, which a build reads back as a text",
        what.second, found.first, what.first, found.second, kMaxYamlDepth));
  }
  for (const auto& [type, lost] : collected.lost_tags) {
    warnings.push_back(fmt::format(
        "{} TAGGED relationship(s) of {} note(s) of type '{}' do not come back in a build of this "
        "export, which makes one TAGGED relationship to each Tag node that the note's `tags:` or "
        "an inline tag of its body names, and no other (first: {}) — list a tag in the node's "
        "`tags` property to keep its relationship",
        lost.relationships, lost.notes, type, lost.first));
  }
  for (const auto& [type, back] : collected.tags_brought_back) {
    warnings.push_back(fmt::format(
        "{} TAGGED relationship(s) that the graph does not hold come back in a build of this "
        "export: inline tags in the bodies of {} note(s) of type '{}' name Tag nodes the notes "
        "are not TAGGED with (first: {}); the bodies are written as they are — edit such tags "
        "out of the notes to keep those relationships out of the graph",
        back.relationships, back.notes, type, back.first));
  }
  for (const auto& [what, count] : collected.renamed) {
    const auto& [type, property, key, why] = what;
    warnings.push_back(fmt::format(
        "the property '{}' of {} node(s) of type '{}' is written as the front-matter key `{}`, "
        "since {}; a build reads it back as `{}`",
        property, count, type, key, why, key));
  }
}

// The first free front-matter key for a property of this name, which no property of the graph,
// key of the vault or body holds.
std::string free_note_key(const DirGraph& graph, std::string_view name,
                          const std::string& body_key) {
  return free_field_name(name, [&](std::string_view candidate) {
    return vault_own_key(candidate) || candidate == body_key || candidate == "file_path" ||
           candidate == "concept_id" || graph.interner.contains(InternedKey::from_name(candidate));
  });
}

// `vault_file_paths`: the graph was built from a vault, whose build set every `file_path`.
NodeRole node_role(const DirGraph& graph, std::uint32_t index, const std::string& body_key,
                   bool vault_file_paths) {
  static const InternedKey kProvisional = InternedKey::from_name("_provisional");
  const GraphBackend& backend = graph.backend;
  NodeRole role;
  std::optional<NodeView> view = backend.node_view(index);
  if (!view) return role;
  const std::optional<InternedKey> type_key = backend.node_type_of(index);
  if (!type_key) return role;
  const std::string& type = graph.interner.resolve(*type_key);
  const std::optional<Value> flag = view->property(kProvisional);
  const bool provisional = flag && flag->is_boolean() && flag->as_bool();
  if (type == "Attachment" || type == "Image") {
    const Value id = view->id();
    if (!provisional && id.is_string()) {
      role.kind = NodeRole::Kind::Attachment;
      role.id = std::string(id.as_str());
    }
    return role;
  }
  if (provisional) {
    const Value id = view->id();
    if (id.is_string()) {
      role.kind = NodeRole::Kind::Provisional;
      role.id = std::string(id.as_str());
    }
    return role;
  }
  if (type == "Tag" || type == "Source" || type == "Folder" || type == "TovlexSkill" ||
      type == "TovlexRecipe") {
    return role;
  }
  role.kind = NodeRole::Kind::Note;
  ExportNote& note = role.note;
  note.type = type;
  const Value id = view->id();
  // Written as a build reads them back: a float 2.0 stays apart from the integer 2.
  note.id = format_exact_text(id);
  role.id_kind = id.tag();
  const Value title = view->title();
  note.title = format_exact_text(title);
  role.title_kind = title.tag();
  note.node_index = index;
  for (const InternedKey label : graph.secondary_label_keys(index))
    note.labels.push_back(graph.interner.resolve(label));
  const vault_export::TaggedTags tagged = vault_export::tagged_tags(graph, index);
  Value written_tags;
  for (NamedValue& p : view->named_properties(graph.interner)) {
    if (p.name == "file_path") {
      if (p.value.is_string() && !p.value.as_str().empty()) {
        note.file_path = std::string(p.value.as_str());
      }
      if (!vault_file_paths && !p.value.is_null()) note.own_file_path = std::move(p.value);
      continue;
    }
    if (p.name == "note_id" && p.value.is_string() && !p.value.as_str().empty()) {
      role.derived = true;
    }
    if (p.name == "title" || p.name == "_provisional" || p.value.is_null()) continue;
    // A build keys every note on its id under `concept_id`: only another value is the node's.
    if (p.name == "concept_id" && p.value.is_string() && p.value.as_str() == note.id) continue;
    std::optional<std::string_view> why = vault_own_key(p.name);
    if (p.name == "concept_id") why = kOwnConceptId;
    if (why && (p.name == "tags" || p.name == "aliases") && vault_made(p.name, p.value, tagged))
      why.reset();
    if (!why && p.name == "tags") written_tags = p.value;
    if (why) {
      std::string key = free_note_key(graph, p.name, body_key);
      role.renamed.emplace_back(p.name, key, std::string(*why));
      p.name = std::move(key);
    }
    // A build refuses a front matter nested deeper than it reads, and the note would come back
    // without any of its values: such a value goes as its JSON text.
    if (p.name != body_key && !vault_export::within_read_depth(p.name, p.value)) {
      p.value = Value::string(vault_export::json_text(p.value));
      role.too_deep.push_back(p.name);
    } else if (p.name != body_key) {
      std::set<ValueTag> kinds = vault_export::kinds_read_back_otherwise(p.value);
      if (!kinds.empty()) role.kinds_changed.emplace_back(p.name, std::move(kinds));
    }
    note.properties.emplace_back(std::move(p.name), std::move(p.value));
  }
  std::sort(note.properties.begin(), note.properties.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  auto body = std::find_if(note.properties.begin(), note.properties.end(),
                           [&](const auto& p) { return p.first == body_key; });
  if (body != note.properties.end()) {
    note.body = format_exact_text(body->second);
    note.properties.erase(body);
  }
  role.tags = vault_export::tags_rebuilt(tagged, written_tags, note.body.value_or(""),
                                         note.file_path.value_or(""));
  note.tags_made = std::move(role.tags.made);
  return role;
}

Collected collect_nodes(const DirGraph& graph, const std::string& body_key) {
  std::vector<std::uint32_t> indices;
  NodeIndexIter nodes = graph.backend.node_indices();
  while (std::optional<std::uint32_t> index = nodes.next()) indices.push_back(*index);
  const bool vault_file_paths = graph.source_root.has_value();
  // Reading the nodes only reads the graph, so it runs for many nodes at once; the results come
  // back in node-index order.
  std::vector<NodeRole> roles = parallel::collect(indices.size(), [&](std::size_t i) {
    return node_role(graph, indices[i], body_key, vault_file_paths);
  });
  Collected out;
  bool any_file_path = false;
  std::vector<std::uint32_t> note_roles;  // the roles that are notes, in node-index order
  for (std::size_t i = 0; i < roles.size(); ++i) {
    NodeRole& role = roles[i];
    switch (role.kind) {
      case NodeRole::Kind::Skipped: break;
      case NodeRole::Kind::Attachment: out.attachments.push_back(std::move(role.id)); break;
      case NodeRole::Kind::Provisional:
        out.provisional.emplace(indices[i], std::move(role.id));
        break;
      case NodeRole::Kind::Note:
        if (role.note.file_path) any_file_path = true;
        note_roles.push_back(static_cast<std::uint32_t>(i));
        break;
    }
  }
  // Among notes read from a vault, a node without a file of its own that a build derived from
  // a note body (a section, a chunk, a table row) is derived again by the next build, so it is
  // left out. Any other node without a file, such as one added after the build, is exported:
  // leaving it out would lose it on the way back.
  if (any_file_path) {
    std::erase_if(note_roles, [&](std::uint32_t i) {
      if (roles[i].note.file_path || !roles[i].derived) return false;
      ++out.derived_left_out[roles[i].note.type];
      return true;
    });
  }
  for (const std::uint32_t i : note_roles) {
    const NodeRole& role = roles[i];
    if (role.id_kind != ValueTag::String && role.id_kind != ValueTag::Null)
      out.ids_as_text[role.note.type].insert(role.id_kind);
    if (role.title_kind != ValueTag::String && role.title_kind != ValueTag::Null)
      out.titles_as_text[role.note.type].insert(role.title_kind);
    if (role.note.id.empty()) ++out.blank_ids[{role.note.type, role.id_kind == ValueTag::Null}];
    for (const auto& [property, key, why] : role.renamed)
      ++out.renamed[{role.note.type, property, key, why}];
    if (role.note.title.empty()) ++out.untitled[role.note.type];
    auto count_tags = [&](const std::vector<std::string>& tags, Collected::LostTags& into) {
      if (into.notes++ == 0) into.first = fmt::format("'{}' → '{}'", role.note.id, tags.front());
      into.relationships += tags.size();
    };
    if (!role.tags.lost.empty()) count_tags(role.tags.lost, out.lost_tags[role.note.type]);
    if (!role.tags.brought_back.empty())
      count_tags(role.tags.brought_back, out.tags_brought_back[role.note.type]);
    for (const std::string& property : role.too_deep) {
      auto& [count, first] = out.too_deep[{role.note.type, property}];
      if (count++ == 0) first = role.note.id;
    }
    for (const auto& [property, kinds] : role.kinds_changed) {
      vault_export::KindsChanged& changed = out.kinds_changed[{role.note.type, property}];
      if (changed.notes++ == 0) changed.first = role.note.id;
      changed.kinds.insert(kinds.begin(), kinds.end());
    }
  }
  // The order is found over positions and the notes are then moved once each: a note is a
  // large record, and sorting the records themselves moves them many times.
  // The keys compared carry the first eight bytes of type and id (missing bytes as 0) and
  // their lengths, so that most comparisons read no note: a smaller head means a smaller text;
  // equal heads of texts no longer than eight bytes leave the shorter text first (it is the
  // other's start); only longer texts are compared whole. Equal notes keep their order.
  struct SortKey {
    std::uint64_t type_head = 0;
    std::uint64_t id_head = 0;
    std::uint32_t at = 0;
    std::uint8_t type_len = 0;  // 9 for a text longer than eight bytes
    std::uint8_t id_len = 0;
  };
  auto head = [](std::string_view text) {
    std::uint64_t h = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      h = (h << 8) | (k < text.size() ? static_cast<unsigned char>(text[k]) : 0u);
    }
    return h;
  };
  auto short_len = [](std::string_view text) {
    return static_cast<std::uint8_t>(std::min<std::size_t>(text.size(), 9));
  };
  std::vector<SortKey> keys = parallel::collect(note_roles.size(), [&](std::size_t i) {
    const ExportNote& note = roles[note_roles[i]].note;
    return SortKey{head(note.type), head(note.id), static_cast<std::uint32_t>(i),
                   short_len(note.type), short_len(note.id)};
  });
  // <0, 0 or >0 as the texts behind two keys' parts compare.
  auto compare = [](std::uint64_t ha, std::uint8_t la, std::uint64_t hb, std::uint8_t lb,
                    const std::string& a, const std::string& b) {
    if (ha != hb) return ha < hb ? -1 : 1;
    if (la <= 8 && lb <= 8) return la == lb ? 0 : la < lb ? -1 : 1;
    return a.compare(b);
  };
  std::sort(keys.begin(), keys.end(), [&](const SortKey& a, const SortKey& b) {
    const ExportNote& x = roles[note_roles[a.at]].note;
    const ExportNote& y = roles[note_roles[b.at]].note;
    if (const int c = compare(a.type_head, a.type_len, b.type_head, b.type_len, x.type, y.type);
        c != 0) {
      return c < 0;
    }
    if (const int c = compare(a.id_head, a.id_len, b.id_head, b.id_len, x.id, y.id); c != 0) {
      return c < 0;
    }
    return a.at < b.at;
  });
  out.notes.resize(keys.size());
  parallel::parallel_for(keys.size(), [&](std::size_t k) {
    out.notes[k] = std::move(roles[note_roles[keys[k].at]].note);
  });
  // A vault's ids are one set across its types: notes of one id all come back under their
  // paths.
  absl::flat_hash_map<std::string_view, std::uint32_t> holders;
  holders.reserve(out.notes.size());
  for (const ExportNote& note : out.notes) ++holders[note.id];
  for (const ExportNote& note : out.notes)
    if (!note.id.empty() && holders[note.id] > 1) ++out.shared_ids[note.type];
  std::sort(out.attachments.begin(), out.attachments.end());
  out.attachments.erase(std::unique(out.attachments.begin(), out.attachments.end()),
                        out.attachments.end());
  return out;
}

// The folder a node type's notes are written in: never one a build skips (".NET" and "../etc"
// would start with a dot, "env" is an environment folder), which gets a leading "_". The
// notes of such a type name it in their front matter, as every note whose folder does not
// spell its type does.
std::string type_folder(std::string_view type) {
  std::string folder = vault_export::sanitize_note_name(type);
  if (is_pruned_folder_name(folder)) folder.insert(0, "_");
  return fit_file_name(folder, "");
}

// Whether some folder of the relative path is one a build skips.
bool in_pruned_folder(std::string_view path) {
  for (std::size_t at = 0, slash; (slash = path.find('/', at)) != std::string_view::npos;
       at = slash + 1)
    if (is_pruned_folder_name(path.substr(at, slash - at))) return true;
  return false;
}

// A file stem a link can name: a build reads a link's trailing ".md" (each of them, blanks
// after them aside) as the file's extension, so a stem ending so ("README.md", "c.md ", ".md")
// ends in "_md" instead; the note's title stays in its front matter.
std::string linkable_stem(std::string stem) {
  const std::string_view trimmed = trim_unicode_white_space_right(stem);
  if (!trimmed.ends_with(".md")) return stem;
  std::string out(trimmed.substr(0, trimmed.size() - 3));
  out += "_md";
  return out;
}

// The path a note asks for before collisions are settled. `own_files`: the export writes into
// the vault the notes were read from, so each note goes back to its own file wherever it lies
// (a type folder beside it would hold every note twice).
std::string path_candidate(const ExportNote& note, bool own_files, bool& from_file_path) {
  std::string candidate;
  from_file_path = false;
  const std::optional<std::string>& fp = note.file_path;
  // The node's own file path, when it already lies in its type's folder and is a plain
  // relative path (a `file_path` is graph data, so "Person/../../x.md" never passes).
  const bool plain = fp && fp->size() > 3 && fp->ends_with(".md") &&
                     vault_export::is_plain_relative_path(*fp) && !in_pruned_folder(*fp);
  // Elsewhere than in its own vault, a note keeps its file only when a link can name it.
  if (plain && (own_files || (std::string_view(*fp).substr(0, fp->find('/')) == note.type &&
                              fp->find('/') != std::string::npos &&
                              vault_export::is_link_safe_name(*fp)))) {
    candidate = *fp;
    from_file_path = true;
  } else {
    std::string base;
    if (fp) {
      const std::size_t slash = fp->rfind('/');
      std::string_view last = slash == std::string::npos ? std::string_view(*fp)
                                                         : std::string_view(*fp).substr(slash + 1);
      if (last.size() > 3 && last.ends_with(".md")) base = std::string(last.substr(0, last.size() - 3));
    }
    if (base.empty()) base = !note.title.empty() ? note.title : note.id;
    candidate = fmt::format(
        "{}/{}", type_folder(note.type),
        fit_file_name(linkable_stem(vault_export::sanitize_note_name(base)), ".md"));
  }
  return candidate;
}

// Whether a build reads a note at this (lower-cased) path as something else than a note of
// its own: the note named like its folder stands for the folder, and an `index.md` or a
// `log.md` is the folder's note or its log.
bool is_folder_role_path(std::string_view folded) {
  const std::size_t slash = folded.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view name = folded.substr(slash + 1);
  if (name == "index.md" || name == "log.md") return true;
  const std::string_view folder = folded.substr(0, slash);
  const std::string_view last = folder.substr(folder.rfind('/') + 1);
  return name.size() == last.size() + 3 && name.starts_with(last) && name.ends_with(".md");
}

void assign_paths(std::vector<ExportNote>& notes, bool own_files) {
  // Each note's own candidate depends on that note alone, so they are made at once; settling
  // the collisions then walks the notes in order.
  struct Wanted {
    std::string candidate;
    std::string folded;  // lower-cased
    bool from_file_path = false;
  };
  std::vector<Wanted> wanted = parallel::collect(notes.size(), [&](std::size_t i) {
    Wanted w;
    w.candidate = path_candidate(notes[i], own_files, w.from_file_path);
    w.folded = lower(w.candidate);
    return w;
  });
  absl::flat_hash_set<std::string> taken;
  taken.reserve(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    ExportNote& note = notes[i];
    std::string& candidate = wanted[i].candidate;
    // A note the export names itself never takes a path a build reads as its folder's: a node
    // titled like its type would come back as the folder's note. (A note keeping its own file
    // keeps the role that file had.)
    const bool folder_role = !wanted[i].from_file_path && is_folder_role_path(wanted[i].folded);
    if (!taken.insert(std::move(wanted[i].folded)).second || folder_role) {
      const std::size_t slash = candidate.rfind('/') + 1;  // every candidate has its folder
      const std::string folder = candidate.substr(0, slash);
      const std::string stem = candidate.substr(slash, candidate.size() - slash - 3);
      const std::string id = vault_export::sanitize_note_name(note.id);
      candidate = folder + fit_file_name(linkable_stem(fmt::format("{}-{}", stem, id)), ".md");
      for (std::uint64_t n = 2; taken.contains(lower(candidate)); ++n) {
        candidate = folder + fit_file_name(fmt::format("{}-{}-{}", stem, id, n), ".md");
      }
      taken.insert(lower(candidate));
    }
    note.path = std::move(candidate);
  }
}

// A node's own `file_path` that its note does not lie at comes back as the note's path: it is
// written under a free key instead, and counted for the warnings.
void keep_own_file_paths(const DirGraph& graph, const std::string& body_key,
                         Collected& collected) {
  for (ExportNote& note : collected.notes) {
    if (!note.own_file_path) continue;
    Value value = std::move(*note.own_file_path);
    note.own_file_path.reset();
    if (value.is_string() && value.as_str() == note.path) continue;
    std::string key = free_note_key(graph, "file_path", body_key);
    ++collected.renamed[{note.type, "file_path", key, std::string(kOwnFilePath)}];
    const auto at = std::lower_bound(note.properties.begin(), note.properties.end(), key,
                                     [](const auto& p, const std::string& k) { return p.first < k; });
    note.properties.emplace(at, std::move(key), std::move(value));
  }
}

// Every note's link name, made once here rather than at each link to it.
void assign_link_names(std::vector<ExportNote>& notes, const StemCounts& stems) {
  parallel::parallel_for(notes.size(), [&](std::size_t i) {
    notes[i].link = vault_export::link_name(stems, notes[i].path);
  });
}

StemCounts count_stems(const std::vector<ExportNote>& notes) {
  StemCounts stems;
  stems.reserve(notes.size());
  for (const ExportNote& note : notes) {
    const std::size_t slash = note.path.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(note.path)
                                                       : std::string_view(note.path).substr(slash + 1);
    if (name.size() >= 3 && name.ends_with(".md")) name.remove_suffix(3);
    ++stems[lower(name)];
  }
  return stems;
}

std::optional<std::string> choose_source_root(const DirGraph& graph,
                                              const ExportOptions& options) {
  if (options.source_root) return options.source_root;
  if (graph.source_root && looks_like_vault(*graph.source_root)) return graph.source_root;
  return std::nullopt;
}

// Whether `target` is the folder the graph's notes were read from (`source_root`).
bool is_source_vault(const std::string& target, const std::optional<std::string>& source_root) {
  if (!source_root) return false;
  struct stat a {};
  struct stat b {};
  return ::stat(target.c_str(), &a) == 0 && ::stat(source_root->c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The tables asked for, from the source vault's declaration and the options. `unread` gets the
// types whose tables the source vault's declaration reads back as prose.
EdgeTableMap merge_edge_tables(const std::optional<std::string>& source_root,
                               const ExportOptions& options, std::vector<std::string>& warnings,
                               std::set<std::string>& unread) {
  EdgeTableMap merged;
  std::optional<VaultDeclaration> declaration;
  if (source_root) {
    auto loaded = load_vault_declaration(*source_root);
    if (auto* failure = std::get_if<Failure>(&loaded)) {
      warnings.push_back(fmt::format(
          "{}; no `export.edge_tables` were read from the source vault", failure->message));
    } else {
      declaration = std::move(std::get<std::optional<VaultDeclaration>>(loaded));
    }
  }
  if (declaration) merged = declaration->export_edge_tables;
  if (options.edge_tables) {
    for (const auto& [type, heading] : *options.edge_tables) merged.insert_or_assign(type, heading);
  }
  if (declaration) {
    for (const auto& [type, heading] : merged) {
      bool read_back = false;
      if (declaration->structure) {
        for (const TableRule& rule : declaration->structure->tables) {
          if (rule.edges && rule.edge == type && rule.under_heading &&
              rule.under_heading->search(heading).matched) {
            read_back = true;
            break;
          }
        }
      }
      if (!read_back) {
        unread.insert(type);
        warnings.push_back(fmt::format(
            "`export.edge_tables.{0}` writes a table under `{1}`, but the source vault declares no "
            "`structure.tables:` rule with `edges: true`, `edge: {0}` and an `under_heading:` "
            "matching that heading — the exported table reads back as prose",
            type, heading));
      }
    }
  }
  return merged;
}

// A note lists its relationships of a type under the type's list key, which would take the
// place of a property of the same name: such a property goes under the first free key, which
// no property, own key or list key of the note holds, and is counted for the warnings. (A
// relationship the body already links is not listed; its type's key is freed all the same.)
void free_relationship_list_keys(const DirGraph& graph, const std::string& body_key,
                                 const EdgeTableMap& tables, const OutEdges& out_edges,
                                 Collected& collected) {
  using Renamed = std::vector<std::tuple<std::string, std::string, std::string>>;
  std::vector<ExportNote>& notes = collected.notes;
  std::vector<Renamed> renamed = parallel::collect(notes.size(), [&](std::size_t i) {
    Renamed out;  // (property, key, relationship type)
    ExportNote& note = notes[i];
    if (note.properties.empty()) return out;
    const auto found = out_edges.find(note.node_index);
    if (found == out_edges.end()) return out;
    std::vector<std::pair<std::string, const std::string*>> lists;  // (key, type)
    for (const ExportEdge& edge : found->second) {
      if (tables.contains(edge.type)) continue;
      const std::string& key = relationship_key(edge.type);
      if (std::none_of(lists.begin(), lists.end(), [&](const auto& l) { return l.first == key; }))
        lists.emplace_back(key, &edge.type);
    }
    for (auto& [name, value] : note.properties) {
      const auto list = std::find_if(lists.begin(), lists.end(),
                                     [&](const auto& l) { return l.first == name; });
      if (list == lists.end()) continue;
      std::string key = free_field_name(name, [&](std::string_view candidate) {
        return vault_own_key(candidate) || candidate == body_key ||
               std::any_of(lists.begin(), lists.end(),
                           [&](const auto& l) { return l.first == candidate; }) ||
               graph.interner.contains(InternedKey::from_name(candidate));
      });
      out.emplace_back(name, key, *list->second);
      name = std::move(key);
    }
    if (!out.empty())
      std::sort(note.properties.begin(), note.properties.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  });
  for (std::size_t i = 0; i < renamed.size(); ++i)
    for (const auto& [property, key, type] : renamed[i])
      ++collected.renamed[{notes[i].type, property, key,
                           fmt::format("`{}:` holds the note's {} relationships", property, type)}];
}

std::uint64_t collect_edges(const DirGraph& graph, const std::vector<ExportNote>& notes,
                            const absl::flat_hash_map<std::uint32_t, std::string>& provisional,
                            const EdgeTableMap& tables, OutEdges& out) {
  const GraphBackend& backend = graph.backend;
  // Node index -> the note's position, in a table as long as the largest note index: every
  // relationship looks up both its ends, and a direct table costs no hashing and far fewer
  // cache misses than a hash map.
  constexpr std::uint32_t kNoNote = UINT32_MAX;
  std::uint32_t largest = 0;
  for (const ExportNote& note : notes) largest = std::max(largest, note.node_index);
  std::vector<std::uint32_t> position(notes.empty() ? 0 : std::size_t{largest} + 1, kNoNote);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    position[notes[i].node_index] = static_cast<std::uint32_t>(i);
  }
  auto note_position = [&](std::uint32_t node) {
    return node < position.size() ? position[node] : kNoNote;
  };
  std::vector<std::uint32_t> indices;
  EdgeIndexIter edges = backend.edge_indices();
  while (std::optional<std::uint32_t> e = edges.next()) indices.push_back(*e);
  // Reading the relationships only reads the graph, so they are read in chunks at once; the
  // chunks come back in edge-index order, which is the order each note's list keeps. Each chunk
  // files what it keeps by ranges of the source's note position, so that the lists of one
  // range can then be filled on their own, chunk by chunk in order.
  constexpr std::size_t kRanges = 64;
  const std::size_t range_len = std::max<std::size_t>(1, (notes.size() + kRanges - 1) / kRanges);
  using Kept = std::vector<std::pair<std::size_t, ExportEdge>>;  // (source's note position, edge)
  struct Part {
    std::vector<Kept> ranges = std::vector<Kept>(kRanges);
    std::uint64_t dropped = 0;
  };
  std::vector<Part> parts = parallel::run_region(indices.size(), [&](const parallel::Chunk& c) {
    Part part;
    absl::flat_hash_map<std::uint64_t, const std::string*> type_names;
    for (std::size_t k = c.begin; k < c.end; ++k) {
      const std::uint32_t e = indices[k];
      const auto ends = backend.edge_endpoints(e);
      if (!ends) continue;
      const std::uint32_t source = note_position(ends->first);
      if (source == kNoNote) continue;
      const EdgeData* data = backend.edge_record(e);
      if (data == nullptr) continue;
      ExportEdge edge;
      if (const std::uint32_t target = note_position(ends->second); target != kNoNote) {
        edge.target = std::size_t{target};
      } else if (auto p = provisional.find(ends->second); p != provisional.end()) {
        edge.target = p->second;
      } else {
        continue;
      }
      auto named = type_names.find(data->connection_type.value);
      if (named == type_names.end()) {
        named = type_names.emplace(data->connection_type.value,
                                   &graph.interner.resolve(data->connection_type)).first;
      }
      edge.type = *named->second;
      if (tables.contains(edge.type)) {
        for (const auto& [key, value] : data->properties) {
          edge.properties.emplace_back(graph.interner.resolve(key), value);
        }
      } else {
        part.dropped += data->properties.size();
      }
      part.ranges[source / range_len].emplace_back(source, std::move(edge));
    }
    return part;
  });
  // Grouped by the source's note position first, which needs no hashing per relationship;
  // each list is sized before it is filled.
  std::vector<std::vector<ExportEdge>> by_note(notes.size());
  parallel::for_each_chunk(kRanges, 1, [&](const parallel::Chunk& c) {
    for (std::size_t r = c.begin; r < c.end; ++r) {
      const std::size_t lo = r * range_len;
      const std::size_t hi = std::min(notes.size(), lo + range_len);
      if (lo >= hi) continue;
      std::vector<std::uint32_t> counts(hi - lo, 0);
      for (const Part& part : parts) {
        for (const auto& kept : part.ranges[r]) ++counts[kept.first - lo];
      }
      for (std::size_t i = lo; i < hi; ++i) {
        if (counts[i - lo] != 0) by_note[i].reserve(counts[i - lo]);
      }
      for (Part& part : parts) {
        for (auto& [at, edge] : part.ranges[r]) by_note[at].push_back(std::move(edge));
      }
    }
  });
  std::uint64_t dropped = 0;
  for (const Part& part : parts) dropped += part.dropped;
  out.reserve(out.size() + notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (by_note[i].empty()) continue;
    std::vector<ExportEdge>& list = out[notes[i].node_index];
    if (list.empty()) {
      list = std::move(by_note[i]);
    } else {
      for (ExportEdge& edge : by_note[i]) list.push_back(std::move(edge));
    }
  }
  return dropped;
}

// The manifest found in the target, checked.
std::variant<std::optional<Manifest>, Failure> read_previous_manifest(
    int root_fd, const std::string& target, std::vector<std::string>& warnings) {
  const std::string rel = fmt::format("{}/{}", kTovlexDir, kExportManifestName);
  const std::string path = (std::filesystem::path(target) / rel).string();
  FileRead read = vault_export::read_file_beneath(root_fd, rel);
  if (std::holds_alternative<vault_export::FileMissing>(read)) return std::optional<Manifest>();
  if (auto* no = std::get_if<FileRefused>(&read)) {
    if (no->kind != FileRefused::Kind::Unreadable) return std::optional<Manifest>();
    return Failure{fmt::format("reading {}: {}", path, no->reason)};
  }
  const std::string text = std::move(std::get<FileBytes>(read).bytes);
  auto keep_plain = [&](Manifest files) {
    // A manifest is a file inside the target, which whoever controls that folder can write: a
    // key that is no plain vault-relative path could make the stale pass delete a file
    // elsewhere, so it is dropped.
    for (auto it = files.begin(); it != files.end();) {
      if (vault_export::is_plain_relative_path(it->first)) {
        ++it;
        continue;
      }
      warnings.push_back(fmt::format(
          "{}: `files` names `{}`, which is not a plain path inside the vault; the entry was "
          "dropped and nothing was done to it",
          path, it->first));
      it = files.erase(it);
    }
    return std::optional<Manifest>(std::move(files));
  };
  // A manifest an export wrote is read without the general JSON reader.
  if (std::optional<Manifest> laid_out = vault_export::read_manifest_layout(text)) {
    return keep_plain(std::move(*laid_out));
  }
  auto fail = [&](const std::string& why) { return Failure{fmt::format("{}: {}", path, why)}; };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("not valid JSON: {}", e.what()));
  }
  if (!doc.is_object()) return fail("no `tovlex_vault` version");
  auto version = doc.find("tovlex_vault");
  if (version == doc.end() || !(version->is_number_integer())) {
    return fail("no `tovlex_vault` version");
  }
  if (version->is_number_unsigned() &&
      version->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return fail("no `tovlex_vault` version");
  }
  const std::int64_t number = version->get<std::int64_t>();
  if (number != 1) {
    return fail(fmt::format("`tovlex_vault: {}` is not a manifest version this build writes ({})",
                            number, 1));
  }
  auto files = doc.find("files");
  if (files == doc.end() || !files->is_object()) return fail("no `files` object");
  // The parsed object keeps its members in key byte order, the manifest's own order, so the
  // first member that is no text is the one the refusal names.
  for (const auto& [key, hash] : files->items()) {
    if (!hash.is_string()) return fail(fmt::format("`files.{}` is not a hash string", key));
  }
  Manifest manifest;
  for (auto& [key, value] : files->get_ref<nlohmann::json::object_t&>()) {
    manifest.emplace_hint(manifest.end(), key, std::move(value.get_ref<std::string&>()));
  }
  return keep_plain(std::move(manifest));
}

std::string recipe_text(const recipes::RecipeRecord& r) {
  std::string parameters;
  try {
    parameters = r.parameters.dump();
  } catch (const std::exception&) {
    parameters = "{}";
  }
  std::string tool;
  if (r.tool) tool = fmt::format("tool: {}\n", recipes::yaml_quote_string(*r.tool));
  std::string out = fmt::format(
      "---\nrecipe: {}\nname: {}\ndescription: {}\nrecipe_description: {}\nparameters: {}\n{}---\n\n",
      recipes::yaml_quote_string(r.recipe), recipes::yaml_quote_string(r.name),
      recipes::yaml_quote_string(r.description), recipes::yaml_quote_string(r.recipe_description),
      parameters, tool);
  out += "```cypher\n";
  out += trim_unicode_white_space(r.cypher);
  out += "\n```\n";
  return out;
}

// A note's text and what lies at its path.
struct Prepared {
  std::string text;  // only when `kept`
  vault_export::FileProbe probe;
  Manifest::node_type entry;  // the manifest entry of a note found unchanged (not `kept`)
  bool kept = true;
  vault_export::BroughtBack brought_back;  // body links a build makes relationships of again
};

// Steps 10 to 13: everything that writes through the guard. The notes' texts are left in
// `prepared` for the caller to free.
std::optional<Failure> write_files(const DirGraph& graph, ExportWriter& writer,
                                   const std::vector<ExportNote>& notes, const StemCounts& stems,
                                   const OutEdges& out_edges, const EdgeTableMap& tables,
                                   const std::vector<std::string>& attachments,
                                   const std::optional<std::string>& source_root,
                                   bool into_source, bool anchors_reach_notes,
                                   std::vector<Prepared>& prepared) {
  // Rendering a note and looking at what lies at its path only read, so they run for all the
  // notes at once; the decisions and the writes then go in note order.
  {
    // The note folders that exist are opened once here, not once per note below.
    std::vector<std::string_view> paths;
    paths.reserve(notes.size());
    for (const ExportNote& note : notes) paths.emplace_back(note.path);
    vault_export::reach_folders(writer, paths);
  }
  const ExportWriter& reached = writer;
  const vault_export::LinkTargets targets(notes, anchors_reach_notes);
  // Small chunks: on a busy machine a worker can stall mid-region, and the region lasts as long
  // as its slowest chunk.
  constexpr std::size_t kNotesPerChunk = 32;
  prepared.resize(notes.size());
  parallel::for_each_chunk(notes.size(), kNotesPerChunk, [&](const parallel::Chunk& c) {
    // Each note is rendered into a buffer the thread keeps; only a text that may still be
    // written is copied out, so a note found unchanged leaves nothing to allocate or free.
    static thread_local std::string text;
    for (std::size_t i = c.begin; i < c.end; ++i) {
      Prepared& p = prepared[i];
      text.clear();
      vault_export::append_note(text, notes[i], notes, stems, out_edges, tables, targets,
                                p.brought_back);
      p.probe = vault_export::probe_reached(reached, notes[i].path, text);
      p.kept = !vault_export::probe_finds_unchanged(p.probe);
      if (p.kept) {
        p.text = text;
      } else {
        p.entry = vault_export::unchanged_entry(notes[i].path, p.probe);
      }
    }
    if (text.capacity() > (std::size_t{1} << 20)) std::string().swap(text);
  });
  {
    vault_export::BroughtBack all;
    for (const Prepared& p : prepared) {
      all.count += p.brought_back.count;
      for (const std::string& e : p.brought_back.examples)
        if (all.examples.size() < vault_export::kBroughtBackExamples) all.examples.push_back(e);
      all.misled += p.brought_back.misled;
      for (const std::string& e : p.brought_back.misled_examples)
        if (all.misled_examples.size() < vault_export::kBroughtBackExamples)
          all.misled_examples.push_back(e);
    }
    for (std::string& w : vault_export::brought_back_warnings(all))
      writer.report.warnings.push_back(std::move(w));
  }
  std::vector<vault_export::PendingWrite> writes;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (!prepared[i].kept) {
      vault_export::record_unchanged(writer, std::move(prepared[i].entry));
      continue;
    }
    auto planned = vault_export::plan_write(writer, notes[i].path, prepared[i].text, std::nullopt,
                                            std::move(prepared[i].probe));
    if (auto* failure = std::get_if<Failure>(&planned)) {
      // The writes planned so far still go out and are recorded, then the failure ends it.
      if (auto first = vault_export::run_pending_writes(writer, writes)) return first;
      return std::move(*failure);
    }
    if (auto* w = std::get_if<vault_export::PendingWrite>(&planned)) writes.push_back(std::move(*w));
  }
  if (auto failure = vault_export::run_pending_writes(writer, writes)) return failure;
  writes.clear();
  for (const recipes::Skill& listed : recipes::skill_list(graph)) {
    recipes::Skill skill;
    try {
      skill = recipes::skill_get(graph, listed.name);
    } catch (const EngineError& e) {
      return Failure{fmt::format("reading skill {}: {}", listed.name, e.message())};
    }
    const std::string path =
        fmt::format("{}/skills/{}", kTovlexDir, fit_file_name(sanitize_file_name(skill.name), ".md"));
    auto outcome = vault_export::check_overwrite(writer, path, recipes::skill_render_markdown(skill),
                                                 std::nullopt);
    if (auto* failure = std::get_if<Failure>(&outcome)) return std::move(*failure);
    if (std::get<WriteOutcome>(outcome) != WriteOutcome::Refused) ++writer.report.skills_written;
  }
  for (const recipes::RecipeRecord& recipe : recipes::recipe_list(graph)) {
    const std::string path = fmt::format(
        "{}/recipes/{}", kTovlexDir,
        fit_file_name(fmt::format("{}.{}", sanitize_file_name(recipe.recipe),
                                  sanitize_file_name(recipe.name)),
                      ".md"));
    auto outcome = vault_export::check_overwrite(writer, path, recipe_text(recipe), std::nullopt);
    if (auto* failure = std::get_if<Failure>(&outcome)) return std::move(*failure);
    if (std::get<WriteOutcome>(outcome) != WriteOutcome::Refused) ++writer.report.recipes_written;
  }
  // In the vault they came from, the attachments already lie where their notes name them.
  if (into_source) return std::nullopt;
  if (!source_root) {
    writer.report.attachments_unresolved += attachments.size();
    if (attachments.empty()) return std::nullopt;
    // Without a word, a rebuild of the export would find every embed dangling.
    const std::string why =
        graph.source_root
            ? fmt::format("the folder the graph was built from, {}, holds no `.tovlex` or "
                          "`.obsidian` folder, so it is not taken for their vault",
                          *graph.source_root)
            : std::string("the graph records no folder it was built from");
    writer.report.warnings.push_back(fmt::format(
        "{} attachment(s) were not copied (first: `{}`): {}; pass the vault that holds them as "
        "source_root to copy them",
        attachments.size(), attachments.front(), why));
    return std::nullopt;
  }
  DirHandle source(::open(source_root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::uint64_t not_found = 0;
  const std::string* first_not_found = nullptr;
  for (const std::string& id : attachments) {
    if (!is_attachment_id(id)) {
      ++writer.report.attachments_unresolved;
      writer.report.warnings.push_back(fmt::format(
          "attachment `{}` is not a plain path inside the vault; it was not copied", id));
      continue;
    }
    FileRead read = source.valid() ? vault_export::read_file_beneath(source.fd(), id)
                                   : FileRead(vault_export::FileMissing{});
    auto* found = std::get_if<FileBytes>(&read);
    if (found == nullptr) {
      ++writer.report.attachments_unresolved;
      if (not_found++ == 0) first_not_found = &id;
      continue;
    }
    auto outcome = vault_export::check_overwrite(writer, id, found->bytes, found->modified);
    if (auto* failure = std::get_if<Failure>(&outcome)) return std::move(*failure);
    // A refused copy was not copied; the refusal is counted as such.
    if (std::get<WriteOutcome>(outcome) != WriteOutcome::Refused) {
      ++writer.report.attachments_copied;
    }
  }
  if (not_found != 0) {
    writer.report.warnings.push_back(fmt::format(
        "{} attachment(s) were not copied (first: `{}`): no readable file of that path lies "
        "under the source root {}; put the files there, or pass the vault that holds them as "
        "source_root",
        not_found, *first_not_found, *source_root));
  }
  return std::nullopt;
}

// The source vault's declaration, copied into the export: the nodes a build derived from note
// bodies are not written as notes, and its `structure:` rules are what derives them again from
// the exported bodies (with its labels, hubs and types). Whether a copy was written or found
// unchanged; a refusal is reported as any other.
// Without a declaration to copy, a vault whose notes hold edge tables gets one of its own, which
// makes a build read the tables back as relationships of their types.
std::variant<bool, Failure> copy_declaration(ExportWriter& writer,
                                             const std::optional<std::string>& source_root,
                                             const EdgeTableMap& tables,
                                             const OutEdges& out_edges) {
  const std::string path = fmt::format("{}/{}", kTovlexDir, kVaultDeclarationName);
  if (source_root) {
    DirHandle source(::open(source_root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FileRead read = source.valid() ? vault_export::read_file_beneath(source.fd(), path)
                                   : FileRead(vault_export::FileMissing{});
    if (auto* found = std::get_if<FileBytes>(&read)) {
      auto outcome = vault_export::check_overwrite(writer, path, found->bytes, std::nullopt);
      if (auto* failure = std::get_if<Failure>(&outcome)) return std::move(*failure);
      return std::get<WriteOutcome>(outcome) != WriteOutcome::Refused;
    }
  }
  const std::optional<std::string> own = vault_export::edge_table_declaration(tables, out_edges);
  if (!own) return false;
  auto outcome = vault_export::check_overwrite(writer, path, *own, std::nullopt);
  if (auto* failure = std::get_if<Failure>(&outcome)) return std::move(*failure);
  return false;
}

// What an export read and rendered, freed on the pool (see release_items).
void release_records(Collected& collected, OutEdges& out_edges, StemCounts& stems,
                     std::vector<Prepared>& prepared) {
  std::vector<std::vector<ExportEdge>> lists;
  lists.reserve(out_edges.size());
  for (auto& [node, edges] : out_edges) lists.push_back(std::move(edges));
  parallel::join(
      [&] {
        parallel::join([&] { release_items(collected.notes); }, [&] { release_items(lists); });
      },
      [&] {
        parallel::join([&] { release_items(prepared); },
                       [&] { [[maybe_unused]] auto gone_stems = std::move(stems); });
      });
}

// Both manifests, freed side by side.
void release_manifests(ExportWriter& writer) {
  parallel::join([&] { [[maybe_unused]] auto gone = std::move(writer.previous); },
                 [&] { [[maybe_unused]] auto gone = std::move(writer.next); });
}

}  // namespace

std::variant<ExportReport, Failure> export_vault(const DirGraph& graph, const std::string& target,
                                                 const ExportOptions& options) {
  // 1. The target directory: never a disk graph's folder or a folder inside one.
  try {
    graph_file::refuse_inside_disk_graph(target, /*itself=*/true);
  } catch (const EngineError& e) {
    return Failure{e.message()};
  }
  {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return Failure{fmt::format("{} is not a directory", target)};
    }
    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec) return Failure{fmt::format("creating {}: {}", target, ec.message())};
  }
  DirHandle root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    return Failure{fmt::format("creating {}: {}", target, std::strerror(errno))};
  }

  // 2 to 7: the notes, their paths and relationships, read under the graph's read guard.
  std::vector<std::string> warnings;
  Collected collected;
  StemCounts stems;
  EdgeTableMap tables;
  OutEdges out_edges;
  std::uint64_t dropped = 0;
  const std::optional<std::string> source_root = choose_source_root(graph, options);
  // Into the vault the graph was built from, each note goes back to its own file, and what
  // already lies there (attachments, the declaration) stays as it is.
  const bool into_source = vault_export::is_graph_source_vault(graph, target);
  const bool own_files = into_source || is_source_vault(target, source_root);
  // The previous manifest is read and checked (step 8) while the graph is read: the two share
  // nothing, and the graph side waits on no file.
  std::vector<std::string> manifest_warnings;
  std::vector<std::string> left_behind;
  std::set<std::string> unread_tables;
  std::variant<std::optional<Manifest>, Failure> previous;
  {
    const PinGuard guard = graph.backend.pin_reads();
    auto read_graph = [&] {
      collected = collect_nodes(graph, options.body_key);
      // The paths and link names settle mostly on one thread, and the relationships need only
      // the notes' order and node indices, so the two go side by side (each writes its own
      // fields of the notes).
      parallel::join(
          [&] {
            assign_paths(collected.notes, own_files);
            stems = count_stems(collected.notes);
            assign_link_names(collected.notes, stems);
          },
          [&] {
            tables = merge_edge_tables(source_root, options, warnings, unread_tables);
            dropped =
                collect_edges(graph, collected.notes, collected.provisional, tables, out_edges);
            // A table the build reads as prose brings none of its properties back.
            if (!unread_tables.empty())
              for (const auto& [node, edges] : out_edges)
                for (const ExportEdge& edge : edges)
                  if (unread_tables.contains(edge.type)) dropped += edge.properties.size();
          });
    };
    auto read_manifest = [&] {
      previous = read_previous_manifest(root.fd(), target, manifest_warnings);
    };
    parallel::join(read_graph, read_manifest);
    keep_own_file_paths(graph, options.body_key, collected);
    vault_export::note_left_behind(graph, left_behind);
    vault_export::note_built_nodes_left_out(graph, collected.notes, left_behind);
    free_relationship_list_keys(graph, options.body_key, tables, out_edges, collected);
  }
  for (const auto& [type, heading] : tables) {
    bool emitted = false;
    for (const auto& [node, edges] : out_edges) {
      for (const ExportEdge& edge : edges) {
        if (edge.type == type) {
          emitted = true;
          break;
        }
      }
      if (emitted) break;
    }
    if (!emitted) {
      warnings.push_back(fmt::format(
          "`export.edge_tables.{0}`: no exported source note emits {0}, so no table is written — "
          "an edge leaving a node the export does not write has no note to write it in",
          type));
    }
  }

  note_changed_fields(collected, warnings);
  vault_export::note_kinds_read_back_otherwise(collected.kinds_changed, warnings);
  vault_export::note_integers_beside_floats(collected.notes, warnings);
  vault_export::note_relationship_lists(collected.notes, out_edges, tables, warnings);
  {
    EdgeTableMap read_back = tables;
    for (const std::string& type : unread_tables) read_back.erase(type);
    vault_export::note_edge_table_rows(out_edges, read_back, warnings);
  }
  for (std::string& w : left_behind) warnings.push_back(std::move(w));

  // 8. The previous manifest, checked before anything is written.
  for (std::string& w : manifest_warnings) warnings.push_back(std::move(w));
  if (auto* failure = std::get_if<Failure>(&previous)) return std::move(*failure);
  std::set<std::string, std::less<>> read_by_build;
  if (into_source) {
    auto adopted = vault_export::files_read_by_build(
        graph, target, collected.notes, std::get<std::optional<Manifest>>(previous), options.force);
    if (auto* failure = std::get_if<Failure>(&adopted)) return std::move(*failure);
    read_by_build = std::move(std::get<std::set<std::string, std::less<>>>(adopted));
  }

  // 9 to 14.
  ExportWriter writer;
  writer.report.warnings = std::move(warnings);
  writer.report.edge_properties_dropped = dropped;
  writer.target = target;
  writer.root = std::move(root);
  writer.previous = std::move(std::get<std::optional<Manifest>>(previous));
  writer.force = options.force;
  writer.read_by_build = std::move(read_by_build);
  vault_export::adopt_journal(writer);
  std::optional<Failure> failure;
  std::vector<Prepared> prepared;
  try {
    failure = write_files(graph, writer, collected.notes, stems, out_edges, tables,
                          collected.attachments, into_source ? std::nullopt : source_root,
                          into_source, collected.derived_left_out.empty(), prepared);
  } catch (...) {
    vault_export::write_manifest_after_failure(writer);
    throw;
  }
  if (!failure && !into_source) {
    auto copied = copy_declaration(writer, source_root, tables, out_edges);
    if (auto* f = std::get_if<Failure>(&copied)) {
      failure = std::move(*f);
    } else if (!std::get<bool>(copied) && !collected.derived_left_out.empty()) {
      std::uint64_t total = 0;
      for (const auto& [type, count] : collected.derived_left_out) total += count;
      writer.report.warnings.push_back(fmt::format(
          "{} node(s) a build derived from note bodies were not written ({}): a rebuild derives "
          "them again, with the links that reach them, only under the `structure:` rules of "
          "the vault they came from, and no `.tovlex/vault.yaml` of that vault was copied; pass "
          "that vault as source_root, or copy its `.tovlex/vault.yaml` into the export",
          total, join_counts(collected.derived_left_out)));
    }
  }
  if (failure) {
    // The files written so far stay owned, so the next export can replace them.
    vault_export::write_manifest_after_failure(writer);
    return std::move(*failure);
  }
  // The notes are done with once written: they are freed while the manifest is finished.
  std::variant<ExportReport, Failure> finished;
  parallel::join(
      [&] {
        finished = vault_export::finish_manifest(writer);
        if (std::holds_alternative<Failure>(finished)) {
          vault_export::write_manifest_after_failure(writer);
        }
      },
      [&] { release_records(collected, out_edges, stems, prepared); });
  release_manifests(writer);
  return finished;
}

}  // namespace tovlex::okf
