#include "okf/export_built_nodes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/datatypes/unicode_case.h"
#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/and_list.h"
#include "engine/util/parallel.h"
#include "okf/attachments.h"
#include "okf/body_links.h"
#include "okf/build/tag_labels.h"
#include "okf/config.h"
#include "okf/structure/block.h"

namespace tovlex::okf::vault_export {

namespace {

// What a vault holds of the nodes of one type a build makes, said in the warning.
std::optional<std::string_view> built_type_held_as(std::string_view type) {
  if (type == "Tag") return "its tags only as the `tags:` and inline tags of its notes";
  if (type == "Folder") return "its folders only as the folders its notes lie in";
  if (type == "Source") return "the web addresses its notes link to only as those links";
  if (type == "Image" || type == "Attachment")
    return "its pictures and files only as files under their paths";
  return std::nullopt;
}

std::string_view leaf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A relationship as a build of the export makes it, seen from the built node: its type, its
// direction and the other end, as one text.
std::string edge_key(std::string_view type, bool outgoing, std::string_view other) {
  return fmt::format("{}\x1f{}\x1f{}", type, outgoing ? 'o' : 'i', other);
}

using EdgeProperties = std::vector<std::pair<std::string, Value>>;

// A node of a built type by its type and id; a Tag's id fully lower-cased, as a build names the
// Tag node of each tag whatever its case.
std::string node_key(std::string_view type, std::string_view id) {
  if (type == "Tag") return fmt::format("{}\x1d{}", type, to_lower_full(id));
  return fmt::format("{}\x1d{}", type, id);
}

// Whether a title is the one a CREATE gives a node written without one: its type, "_" and a
// number.
bool created_title(std::string_view type, const Value& title) {
  if (!title.is_string()) return false;
  const std::string_view text = title.as_str();
  if (text.size() <= type.size() + 1 || !text.starts_with(type) || text[type.size()] != '_')
    return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(type.size()) + 1, text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a title is one a build gives the node of that id, whatever the notes: a folder's
// name, a web address itself, one of the forms a tag's name is written in (the notes' most
// frequent one titles the tag).
bool derived_title(std::string_view type, const Value& id, const Value& title) {
  if (!id.is_string() || !title.is_string()) return title == id;
  const std::string_view name = id.as_str();
  const std::string_view text = title.as_str();
  if (type == "Folder") return text == leaf(name);
  if (type == "Tag") return to_lower_full(text) == to_lower_full(name);
  return text == name;
}

std::string note_end(std::uint32_t node_index) { return fmt::format("\x01{}", node_index); }

// What a build of the export makes of one node of its own types.
struct Made {
  Value title;
  std::map<std::string, std::uint64_t> title_forms;  // the tag texts that title a Tag node
  // edge_key -> the properties of each such relationship the build makes
  absl::flat_hash_map<std::string, std::vector<EdgeProperties>> edges;

  void add(std::string key, EdgeProperties properties = {}) {
    edges[std::move(key)].push_back(std::move(properties));
  }
  // Takes a relationship the build makes that holds every property `held` holds (a build may
  // give it more, such as the heading its link stands under); whether there was one.
  bool take(const std::string& key, const EdgeProperties& held) {
    auto found = edges.find(key);
    if (found == edges.end()) return false;
    std::vector<EdgeProperties>& made = found->second;
    for (auto it = made.begin(); it != made.end(); ++it) {
      const bool holds_all = std::all_of(held.begin(), held.end(), [&](const auto& p) {
        return std::any_of(it->begin(), it->end(), [&](const auto& q) {
          return q.first == p.first && q.second == p.second;
        });
      });
      if (!holds_all) continue;
      made.erase(it);
      return true;
    }
    return false;
  }
};

using MadeNodes = absl::flat_hash_map<std::string, Made>;

std::optional<std::string> folder_parent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, slash));
}

// The folders the note paths lie in, each titled by its own name and holding the notes and
// folders right inside it (or held by its parent's folder note, a note named like that folder
// beside it or inside it).
void made_folders(const std::vector<ExportNote>& notes, MadeNodes& made) {
  absl::flat_hash_map<std::string, std::uint32_t> by_stem;  // path without ".md" -> node
  for (const ExportNote& note : notes) {
    std::string_view stem = note.path;
    if (stem.ends_with(".md")) stem.remove_suffix(3);
    by_stem.emplace(std::string(stem), note.node_index);
  }
  auto folder_note = [&](const std::string& folder) -> std::optional<std::uint32_t> {
    if (auto it = by_stem.find(folder); it != by_stem.end()) return it->second;
    if (auto it = by_stem.find(fmt::format("{}/{}", folder, leaf(folder))); it != by_stem.end())
      return it->second;
    return std::nullopt;
  };
  std::set<std::string> folders;
  for (const ExportNote& note : notes) {
    std::optional<std::string> parent = folder_parent(note.path);
    if (parent) {
      made[node_key("Folder", *parent)].add(edge_key("CONTAINS", true, note_end(note.node_index)));
    }
    while (parent && folders.insert(*parent).second) parent = folder_parent(*parent);
  }
  // Every folder is made first, so that no entry moves while the next ones are filled.
  for (const std::string& f : folders) made[node_key("Folder", f)];
  for (const std::string& f : folders) {
    const std::string key = node_key("Folder", f);
    Made& folder = made.at(key);
    folder.title = Value::string(std::string(leaf(f)));
    const std::optional<std::string> parent = folder_parent(f);
    if (!parent) continue;
    made.at(node_key("Folder", *parent)).add(edge_key("CONTAINS", true, key));
    folder.add(edge_key("CONTAINS", false, node_key("Folder", *parent)));
    if (std::optional<std::uint32_t> note = folder_note(*parent))
      folder.add(edge_key("CONTAINS", false, note_end(*note)));
  }
  // A folder note stands for its folder: the notes beside it are held by the folder above.
  for (const std::string& f : folders) {
    const std::optional<std::uint32_t> note = folder_note(f);
    const std::optional<std::string> parent = folder_parent(f);
    if (note && parent)
      made.at(node_key("Folder", *parent)).add(edge_key("CONTAINS", true, note_end(*note)));
  }
}

// The Tag nodes the notes' tags make, titled by the form written most often.
void made_tags(const std::vector<ExportNote>& notes, MadeNodes& made) {
  for (const ExportNote& note : notes) {
    std::set<std::string> seen;
    for (const std::string& form : note.tags_made) {
      std::string id = to_lower_full(form);
      Made& tag = made[node_key("Tag", form)];
      ++tag.title_forms[form];
      if (seen.insert(id).second)
        tag.add(edge_key("TAGGED", false, note_end(note.node_index)));
    }
  }
  for (auto& [key, tag] : made) {
    if (!key.starts_with("Tag\x1d")) continue;
    tag.title = Value::string(most_frequent_variant(key.substr(4), &tag.title_forms));
  }
}

// The Source nodes the web links of the note bodies make, titled by their addresses.
void made_sources(const std::vector<ExportNote>& notes, MadeNodes& made) {
  static const VaultConfig kConfig = VaultConfig::obsidian_defaults();
  std::vector<std::vector<NoteLink>> external = parallel::collect(notes.size(), [&](std::size_t i) {
    std::vector<NoteLink> out;
    const ExportNote& note = notes[i];
    // A web address is a link's "http://" or "https://" target.
    if (!note.body || note.body->find("://") == std::string::npos) return out;
    const std::string_view body = *note.body;
    for (NoteLink& link : links::scan_body_links(body, structure::scan_blocks(body),
                                                 note_folder(note.path), kConfig)
                              .links)
      if (link.external) out.push_back(std::move(link));
    return out;
  });
  for (std::size_t i = 0; i < notes.size(); ++i) {
    for (const NoteLink& link : external[i]) {
      Made& source = made[node_key("Source", link.target)];
      source.title = Value::string(link.target);
      EdgeProperties properties;
      for (const PropEntry& p : link.properties) properties.emplace_back(p.name, p.value);
      source.add(edge_key(link.edge_type, link.reversed, note_end(notes[i].node_index)),
                 std::move(properties));
    }
  }
}

// What one node of a built type holds that a build of the export does not make.
struct LeftOut {
  std::string id;
  std::vector<std::string> properties;
  std::map<std::pair<std::string, bool>, std::uint64_t> relationships;  // (type, outgoing)
};

std::string describe(const LeftOut& node) {
  std::vector<std::string> parts;
  if (!node.properties.empty())
    parts.push_back(fmt::format("properties {}", and_listed(node.properties)));
  std::vector<std::string> relationships;
  for (const auto& [what, count] : node.relationships)
    relationships.push_back(
        fmt::format("{} {} {}", count, what.second ? "outgoing" : "incoming", what.first));
  if (!relationships.empty())
    parts.push_back(fmt::format("relationships {}", and_listed(relationships)));
  return fmt::format("'{}' ({})", node.id, parts.empty() ? "nothing else" : fmt::format("{}", fmt::join(parts, "; ")));
}

}  // namespace

void note_built_nodes_left_out(const DirGraph& graph, const std::vector<ExportNote>& notes,
                               std::vector<std::string>& warnings) {
  const GraphBackend& backend = graph.backend;
  // The built types' nodes; most graphs hold none, and then nothing more is read.
  std::vector<std::uint32_t> built;
  absl::flat_hash_map<std::uint64_t, bool> is_built;  // type key -> a built type
  std::set<std::string_view> types;                   // the built types the graph holds
  NodeIndexIter nodes = backend.node_indices();
  while (std::optional<std::uint32_t> index = nodes.next()) {
    const std::optional<InternedKey> type = backend.node_type_of(*index);
    if (!type) continue;
    auto [at, fresh] = is_built.try_emplace(type->value, false);
    if (fresh) {
      const std::string& name = graph.interner.resolve(*type);
      at->second = built_type_held_as(name).has_value();
      if (at->second) types.insert(name);
    }
    if (at->second) built.push_back(*index);
  }
  if (built.empty()) return;

  static const InternedKey kProvisional = InternedKey::from_name("_provisional");
  absl::flat_hash_map<std::uint32_t, bool> exported;  // node index -> a note of the export
  exported.reserve(notes.size());
  for (const ExportNote& note : notes) exported.emplace(note.node_index, true);
  // Only what a build makes of the types the graph holds is worked out.
  MadeNodes made;
  if (types.contains("Folder")) made_folders(notes, made);
  if (types.contains("Tag")) made_tags(notes, made);
  if (types.contains("Source")) made_sources(notes, made);

  // A relationship's other end as the made nodes name it: an exported note by its node, a node
  // of a built type by its type and id; anything else a build does not make.
  auto end_of = [&](std::uint32_t index) -> std::optional<std::string> {
    if (exported.contains(index)) return note_end(index);
    const std::optional<InternedKey> type = backend.node_type_of(index);
    const std::optional<NodeView> view = backend.node_view(index);
    if (!type || !view) return std::nullopt;
    const std::string& name = graph.interner.resolve(*type);
    if (!built_type_held_as(name)) return std::nullopt;
    const Value id = view->id();
    if (!id.is_string()) return std::nullopt;
    return node_key(name, id.as_str());
  };

  std::map<std::string, std::vector<LeftOut>> left_out;  // by type
  for (const std::uint32_t index : built) {
    const std::optional<NodeView> view = backend.node_view(index);
    if (!view) continue;
    const std::string& type = graph.interner.resolve(*backend.node_type_of(index));
    const Value id = view->id();
    const bool attachment = type == "Image" || type == "Attachment";
    if (attachment) {
      // An attachment of a text id is a file the export copies; a provisional one stands for
      // an embed no file answers, which its note's body makes again.
      const std::optional<Value> flag = view->property(kProvisional);
      if (id.is_string()) continue;
      if (flag && flag->is_boolean() && flag->as_bool()) continue;
    }
    Made* rebuilt = nullptr;
    if (id.is_string()) {
      if (auto it = made.find(node_key(type, id.as_str())); it != made.end()) rebuilt = &it->second;
    }
    LeftOut node;
    node.id = format_exact_text(id);
    for (const NamedValue& p : view->named_properties(graph.interner)) {
      if (p.name == "id" || p.name == "title" || p.value.is_null()) continue;
      node.properties.push_back(p.name);
    }
    const Value title = view->title();
    if (!title.is_null() && !created_title(type, title) && !derived_title(type, id, title) &&
        (rebuilt == nullptr || !(title == rebuilt->title)))
      node.properties.push_back("title");
    std::sort(node.properties.begin(), node.properties.end());
    for (const Direction direction : {Direction::Outgoing, Direction::Incoming}) {
      const bool outgoing = direction == Direction::Outgoing;
      EdgeCursor cursor = backend.edges_directed(index, direction);
      while (std::optional<EdgeRef> e = cursor.next()) {
        const EdgeData* record = e->data != nullptr ? e->data : backend.edge_record(e->edge);
        if (record == nullptr) continue;
        const std::string& edge_type = graph.interner.resolve(record->connection_type);
        const std::uint32_t other = outgoing ? e->target : e->source;
        // The warning on lost tags names a TAGGED relationship of an exported note.
        if (rebuilt != nullptr && !outgoing && edge_type == "TAGGED" && exported.contains(other))
          continue;
        bool kept = false;
        if (rebuilt != nullptr) {
          if (const std::optional<std::string> end = end_of(other)) {
            EdgeProperties properties;
            for (const auto& [key, value] : record->properties)
              if (!value.is_null()) properties.emplace_back(graph.interner.resolve(key), value);
            kept = rebuilt->take(edge_key(edge_type, outgoing, *end), properties);
          }
        }
        if (!kept) ++node.relationships[{edge_type, outgoing}];
      }
    }
    if (rebuilt != nullptr && node.properties.empty() && node.relationships.empty()) continue;
    left_out[type].push_back(std::move(node));
  }
  for (auto& [type, list] : left_out) {
    std::sort(list.begin(), list.end(),
              [](const LeftOut& a, const LeftOut& b) { return a.id < b.id; });
    std::vector<std::string> named;
    named.reserve(list.size());
    for (const LeftOut& node : list) named.push_back(describe(node));
    warnings.push_back(fmt::format(
        "{} node(s) of type '{}' are not written, and a build of this export does not make them "
        "again as they are, since a vault holds {}: {}; to keep what they hold, give it to nodes "
        "of another type",
        list.size(), type, *built_type_held_as(type), fmt::join(named, "; ")));
  }
}

}  // namespace tovlex::okf::vault_export
