#include "engine/io/export/csv_directory.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/lookup_value_forms.h"
#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/index_layer.h"
#include "engine/io/csv/cell_votes.h"
#include "engine/io/export/export_failure.h"
#include "engine/io/export/csv_series.h"
#include "engine/io/export/export_set.h"
#include "engine/io/export/left_behind.h"
#include "engine/io/export/csv_reload_notes.h"
#include "engine/io/export/export_scope.h"
#include "engine/io/export/own_field_names.h"
#include "engine/io/file/guarded_write.h"
#include "engine/languages/cypher/executor/csv_output.h"
#include "engine/util/durable_file.h"
#include "engine/util/and_list.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"
#include "engine/util/stop_scope.h"

namespace tovlex {

namespace {

std::string file_name_fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Directories before files, then by the bytes of the name; a further part of a file (its
// label not empty) beside the file it belongs to.
struct DirEntry {
  bool is_file;
  std::string name;
  std::string part;
  auto operator<=>(const DirEntry&) const = default;
  std::string candidate() const {
    if (!is_file) return name;
    return part.empty() ? name + ".csv" : name + "." + part + ".csv";
  }
};

std::optional<std::string> unique_file_name(const std::set<std::string>& used, const DirEntry& e,
                                            std::size_t n) {
  std::string name = e.is_file ? fmt::format("export_{}.csv", n) : fmt::format("export_{}", n);
  if (used.contains(file_name_fold(name))) return std::nullopt;
  return name;
}

// The entries themselves are named first, as if there were no parts; the parts then take what
// is left, so a part never changes the name of a type's own file.
std::optional<std::map<DirEntry, std::string>> allocate_names(const std::set<DirEntry>& entries) {
  std::set<std::string> used;
  std::map<DirEntry, std::string> given;
  for (const bool parts : {false, true}) {
    std::map<std::string, std::size_t> counts;
    for (const DirEntry& e : entries)
      if (e.part.empty() != parts) ++counts[file_name_fold(e.candidate())];
    for (const DirEntry& e : entries) {
      if (e.part.empty() == parts) continue;
      const std::string candidate = e.candidate();
      const std::string folded = file_name_fold(candidate);
      if (is_portable_file_name(candidate) && counts[folded] == 1 && !used.contains(folded)) {
        given.emplace(e, candidate);
        used.insert(folded);
      }
    }
    for (const DirEntry& e : entries) {
      if (e.part.empty() == parts || given.contains(e)) continue;
      std::optional<std::string> name;
      for (std::size_t n = 0; n <= used.size() && !name; ++n) name = unique_file_name(used, e, n);
      if (!name) return std::nullopt;
      used.insert(file_name_fold(*name));
      given.emplace(e, std::move(*name));
    }
  }
  return given;
}

constexpr const char* kAllocationFailure = "Could not allocate a unique export filename";

}  // namespace

bool is_portable_file_name(std::string_view name) {
  if (name.empty() || name.size() > 120) return false;
  if (name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  for (unsigned char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == ' ' || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
      stem[3] >= '1' && stem[3] <= '9')
    return false;
  return true;
}

std::variant<ExportPaths, std::string> allocate_export_paths(
    const std::vector<std::string>& node_types,
    const std::map<std::string, std::set<std::string>>& connection_sources,
    const std::map<std::string, std::string>& parent_types,
    const std::map<std::string, std::vector<std::string>>& node_parts,
    const std::map<std::string, std::map<std::string, std::vector<std::string>>>&
        connection_parts) {
  ExportPaths paths;
  const std::set<std::string> types(node_types.begin(), node_types.end());
  // A file's entry and the entries of its further parts.
  auto add_file = [](std::set<DirEntry>& dir, const std::string& name,
                     const std::vector<std::string>* parts) {
    dir.insert(DirEntry{true, name, {}});
    if (parts)
      for (const std::string& label : *parts) dir.insert(DirEntry{true, name, label});
  };
  auto parts_of = [](const auto& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
  };
  // Gives the paths of the file entries of `dir` named in `names`, under `prefix`.
  auto give_node_files = [&](const std::map<DirEntry, std::string>& names,
                             const std::string& prefix) {
    for (const auto& [entry, name] : names) {
      if (!entry.is_file) continue;
      if (entry.part.empty()) paths.node_files[entry.name] = prefix + name;
    }
    for (const auto& [entry, name] : names) {
      if (!entry.is_file || entry.part.empty()) continue;
      const std::vector<std::string>& labels = node_parts.at(entry.name);
      std::vector<std::string>& files = paths.node_part_files[entry.name];
      files.resize(labels.size());
      const auto at = std::find(labels.begin(), labels.end(), entry.part) - labels.begin();
      files[static_cast<std::size_t>(at)] = prefix + name;
    }
  };
  std::set<std::string> parents;
  std::set<DirEntry> top;
  for (const std::string& t : types) {
    auto it = parent_types.find(t);
    if (it != parent_types.end()) {
      parents.insert(it->second);
    } else {
      add_file(top, t, parts_of(node_parts, t));
    }
  }
  for (const std::string& p : parents) top.insert(DirEntry{false, p, {}});
  std::optional<std::map<DirEntry, std::string>> names = allocate_names(top);
  if (!names) return std::string(kAllocationFailure);
  give_node_files(*names, "nodes/");
  for (const std::string& p : parents) {
    const std::string dir = "nodes/" + names->at(DirEntry{false, p, {}});
    paths.node_dirs.insert(dir);
    std::set<DirEntry> children;
    for (const std::string& t : types) {
      auto it = parent_types.find(t);
      if (it != parent_types.end() && it->second == p)
        add_file(children, t, parts_of(node_parts, t));
    }
    std::optional<std::map<DirEntry, std::string>> inner = allocate_names(children);
    if (!inner) return std::string(kAllocationFailure);
    give_node_files(*inner, dir + "/");
  }
  // Gives the paths of the files of `conn` named in `names` (entries named by source type
  // when `by_source`, else the one entry of the connection type itself) under `prefix`.
  auto give_connection_files = [&](const std::map<DirEntry, std::string>& names,
                                   const std::string& conn, bool by_source,
                                   const std::string& prefix) {
    for (const auto& [entry, name] : names) {
      if (!entry.is_file || (!by_source && entry.name != conn)) continue;
      const std::string source =
          by_source ? entry.name : *connection_sources.at(conn).begin();
      if (entry.part.empty()) {
        paths.connection_files[conn][source] = prefix + name;
        continue;
      }
      const std::vector<std::string>& labels = connection_parts.at(conn).at(source);
      std::vector<std::string>& files = paths.connection_part_files[conn][source];
      files.resize(labels.size());
      const auto at = std::find(labels.begin(), labels.end(), entry.part) - labels.begin();
      files[static_cast<std::size_t>(at)] = prefix + name;
    }
  };
  std::set<DirEntry> connections;
  for (const auto& [c, sources] : connection_sources) {
    if (sources.size() > 1) {
      connections.insert(DirEntry{false, c, {}});
      continue;
    }
    const std::map<std::string, std::vector<std::string>>* by_source =
        parts_of(connection_parts, c);
    add_file(connections, c,
             by_source && !sources.empty() ? parts_of(*by_source, *sources.begin()) : nullptr);
  }
  std::optional<std::map<DirEntry, std::string>> cnames = allocate_names(connections);
  if (!cnames) return std::string(kAllocationFailure);
  for (const auto& [c, sources] : connection_sources) {
    if (sources.size() <= 1) {
      if (!sources.empty()) give_connection_files(*cnames, c, false, "connections/");
      continue;
    }
    const std::string dir = "connections/" + cnames->at(DirEntry{false, c, {}});
    paths.connection_dirs.insert(dir);
    const std::map<std::string, std::vector<std::string>>* by_source =
        parts_of(connection_parts, c);
    std::set<DirEntry> files;
    for (const std::string& source : sources)
      add_file(files, source, by_source ? parts_of(*by_source, source) : nullptr);
    std::optional<std::map<DirEntry, std::string>> inner = allocate_names(files);
    if (!inner) return std::string(kAllocationFailure);
    give_connection_files(*inner, c, true, dir + "/");
  }
  return paths;
}

std::string csv_field(std::string_view text) {
  std::string out;
  cypher::csv_write_field(out, text);
  return out;
}

const char* column_type_name(const Value& v) {
  if (v.is_int64() || v.is_unique_id() || v.is_node_ref()) return "int";
  if (v.is_float64()) return "float";
  if (v.is_boolean()) return "bool";
  if (v.is_date_time()) return "date";
  return "string";
}

std::string build_reload_blueprint(const std::map<std::string, NodeTypeExport>& node_types,
                                   const std::map<std::string, std::string>& parent_types,
                                   const ConnectionExports& connection_exports) {
  using json = nlohmann::json;
  auto junction_entry = [](const ConnectionExport& ce) -> std::optional<json> {
    // A target that did not resolve has no type to name; its rows build nothing.
    std::vector<std::string> targets;
    for (const std::string& t : ce.target_types)
      if (!t.empty()) targets.push_back(t);
    if (targets.empty()) return std::nullopt;
    json edge = json::object();
    edge["csv"] = ce.path;
    edge["source_fk"] = "source_id";
    if (targets.size() == 1) {
      edge["target"] = targets.front();
    } else {
      edge["target"] = targets;
      edge["target_type_column"] = "target_type";
    }
    edge["target_fk"] = "target_id";
    if (!ce.properties.empty()) edge["properties"] = ce.properties;
    // A property written under another column name gets its own name back.
    if (!ce.renames.empty()) {
      json renames = json::object();
      for (const auto& [column, property] : ce.renames) renames[column] = property;
      edge["rename"] = std::move(renames);
    }
    // The id columns read as the ids they name, the properties as written.
    json types = json::object();
    for (const auto& [name, kind] : ce.property_types) types[name] = kind;
    if (!ce.source_id_kind.empty()) types["source_id"] = ce.source_id_kind;
    if (!ce.target_id_kind.empty()) types["target_id"] = ce.target_id_kind;
    if (!types.empty()) edge["property_types"] = std::move(types);
    return edge;
  };
  json doc = json::object();
  doc["nodes"] = json::object();
  doc["settings"] = json{{"root", "."}};
  for (const auto& [type, exported] : node_types) {
    std::size_t entries = std::max<std::size_t>(exported.files.size(), 1);
    for (const auto& [conn, by_source] : connection_exports)
      if (auto found = by_source.find(type); found != by_source.end())
        entries = std::max(entries, found->second.size());
    std::vector<json> made(entries, json::object());
    for (std::size_t i = 0; i < entries; ++i) {
      json& node = made[i];
      if (i < exported.files.size()) {
        node["csv"] = exported.files[i].path;
        node["pk"] = exported.id_column;
        node["title"] = exported.title_column;
        json props = json::object();
        for (const auto& [name, kind] : exported.property_types) props[name] = kind;
        if (!exported.files[i].id_kind.empty()) props[exported.id_column] = exported.files[i].id_kind;
        if (!exported.files[i].title_kind.empty())
          props[exported.title_column] = exported.files[i].title_kind;
        if (!props.empty()) node["properties"] = std::move(props);
      } else {
        node["pk"] = exported.id_column;
      }
      if (i == 0) {
        if (auto it = parent_types.find(type); it != parent_types.end())
          node["parent"] = it->second;
        if (!exported.labels.empty()) node["labels"] = exported.labels;
      }
      json junctions = json::object();
      for (const auto& [conn, by_source] : connection_exports) {
        auto found = by_source.find(type);
        if (found == by_source.end() || i >= found->second.size()) continue;
        if (std::optional<json> edge = junction_entry(found->second[i]))
          junctions[conn] = std::move(*edge);
      }
      if (!junctions.empty()) node["connections"] = json{{"junction_edges", std::move(junctions)}};
    }
    for (std::size_t i = entries - 1; i > 0; --i)
      made[i - 1]["sub_nodes"] = json{{type, std::move(made[i])}};
    doc["nodes"][type] = std::move(made.front());
  }
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

namespace {

// The property that marks a provisional stub node when it holds the Boolean true.
constexpr std::string_view kProvisionalMark = "_provisional";

// One relationship to write: its endpoints and its record (valid while the export's scope
// holds its reader pin).
struct EdgeRow {
  std::uint32_t source;
  std::uint32_t target;
  const EdgeData* record;
};

// The column type over every non-Null value: a column of integers and floats is "float" (read
// back as integers, 2.5 would be cut), any other mix "string".
const char* widen_column_type(const char* seen, const char* kind) {
  if (seen == nullptr || std::string_view(seen) == kind) return kind;
  const std::string_view a(seen), b(kind);
  if ((a == "int" && b == "float") || (a == "float" && b == "int")) return "float";
  return "string";
}

// The file kind of a node's id (0: none).
char file_kind_of(const GraphBackend& backend, std::uint32_t node) {
  std::optional<NodeView> view = backend.node_view(node);
  return view ? file_kind(id_kind_code(export_node_id(*view))) : '\0';
}

// The declared name of an id kind code; empty for none.
std::string id_kind_name(char code) {
  switch (file_kind(code)) {
    case 'i': return "int";
    case 'f': return "float";
    case 'b': return "bool";
    case 'd': return "date";
    case 't': return "datetime";
    case 's': return "string";
    default: return "";
  }
}

// How the ids of one type are declared: its one kind when all are of one kind, 'm' when they
// are of several (one file per kind), 0 when there are none.
constexpr char kMixedIds = 'm';


// The number of ids among the nodes that match another id among them the way the reload finds
// a node by its id (lookup_value_forms: 1.0 matches 1, a date the midnight of its day, the text
// 'x' the text '["x"]'): the reload takes each such pair as one node.
std::uint64_t ids_matching_another(const GraphBackend& backend,
                                   const std::vector<std::uint32_t>& group,
                                   const std::vector<std::uint32_t>* stubs) {
  std::vector<Value> ids;
  auto look = [&](std::uint32_t node) {
    if (std::optional<NodeView> view = backend.node_view(node)) {
      Value id = export_node_id(*view);
      if (!id.is_null()) ids.push_back(std::move(id));
    }
  };
  for (std::uint32_t node : group) look(node);
  if (stubs)
    for (std::uint32_t node : *stubs) look(node);
  const absl::flat_hash_set<Value, IndexKeyHash> held(ids.begin(), ids.end());
  std::uint64_t matching = 0;
  for (const Value& id : ids) {
    const std::optional<std::vector<Value>> forms = lookup_value_forms(id);
    if (!forms) continue;
    for (std::size_t k = 1; k < forms->size(); ++k)
      // A unique id's Int64 twin is the id itself, not another one.
      if (!((*forms)[k] == id) && held.contains((*forms)[k])) {
        ++matching;
        break;
      }
  }
  return matching;
}

// The nodes of one file of a type: the kinds of their ids and titles (0: none), and the kind
// the file declares its titles in (empty: not declared, the reload reads them as they are).
struct NodePart {
  char kind = 0;
  char title_kind = 0;
  std::string title_type;
  std::vector<std::uint32_t> nodes;
};

// The file kinds (none first), and the slot of each.
constexpr std::array<char, 7> kKinds = {'\0', 'i', 'f', 'b', 'd', 't', 's'};
constexpr std::size_t kKindSlots = kKinds.size();
std::size_t kind_slot(char kind) {
  return static_cast<std::size_t>(std::find(kKinds.begin(), kKinds.end(), kind) - kKinds.begin());
}

// Ids held by more than one node, and the nodes holding them.
struct RepeatedIds {
  std::uint64_t ids = 0;
  std::uint64_t nodes = 0;
  void add(const RepeatedIds& o) {
    ids += o.ids;
    nodes += o.nodes;
  }
};

// The declared name of the kind the reload reads an undeclared column in.
std::string voted_kind_name(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Int64: return "int";
    case ColumnKind::Float64: return "float";
    case ColumnKind::Boolean: return "bool";
    default: return "string";
  }
}

// The relationship rows of one file, and the kinds of their source and target ids (0: of no
// one kind, or not split by it).
struct EdgePart {
  char source_kind = 0;
  char target_kind = 0;
  // Whether the rows were split by the kind of their target ids (those of no one kind then
  // declare none).
  bool split_by_target = false;
  std::vector<EdgeRow> rows;
};

// The columns of one file, by property key: found in a first pass over the rows, then ordered
// by name for the header.
class FileColumns {
 public:
  // `left_out`: the names that are no column of the file (a node file's own id and title,
  // under every name they go by, and the stub mark).
  FileColumns(const StringInterner& interner, std::vector<std::string> left_out = {})
      : interner_(interner), left_out_(std::move(left_out)) {}

  // Notes one property; a key without a name, or one of the left-out names, is no column.
  void add(InternedKey key, const Value& value) {
    auto [it, inserted] = by_key_.try_emplace(key.value);
    if (inserted) {
      const std::string* name = interner_.find(key);
      if (name == nullptr ||
          std::find(left_out_.begin(), left_out_.end(), *name) != left_out_.end()) {
        it->second.skip = true;
      } else {
        it->second.name = *name;
      }
    }
    Column& c = it->second;
    if (c.skip) return;
    c.present = true;
    if (!value.is_null()) c.kind = widen_column_type(c.kind, column_type_name(value));
    c.kinds |= value_kind_bit(value);
    if (value.is_string() && value.as_str().empty()) ++c.empty_texts;
  }

  // Takes in the columns another pass over other rows found (the kinds widen alike in any
  // order).
  void merge(const FileColumns& other) {
    for (const auto& [k, c] : other.by_key_) {
      auto [it, inserted] = by_key_.try_emplace(k, c);
      if (inserted) continue;
      it->second.present = it->second.present || c.present;
      if (c.kind != nullptr) it->second.kind = widen_column_type(it->second.kind, c.kind);
      it->second.kinds |= c.kinds;
      it->second.empty_texts += c.empty_texts;
    }
  }

  // Fixes the header order; returns the names.
  const std::vector<std::string>& order() {
    std::vector<Column*> cols;
    for (auto& [k, c] : by_key_)
      if (!c.skip && c.present) cols.push_back(&c);
    std::sort(cols.begin(), cols.end(), [](const Column* a, const Column* b) {
      return a->name < b->name;
    });
    names_.clear();
    for (std::size_t i = 0; i < cols.size(); ++i) {
      cols[i]->position = static_cast<int>(i);
      names_.push_back(cols[i]->name);
    }
    return names_;
  }
  // The header position of `key`, or -1.
  int position(InternedKey key) const {
    auto it = by_key_.find(key.value);
    return it == by_key_.end() ? -1 : it->second.position;
  }
  // What each column held, in name order.
  std::vector<ColumnKinds> held_kinds() const {
    std::vector<ColumnKinds> out;
    for (const auto& [k, c] : by_key_)
      if (!c.skip && c.present) out.push_back(ColumnKinds{c.name, c.kind, c.kinds, c.empty_texts});
    std::sort(out.begin(), out.end(),
              [](const ColumnKinds& a, const ColumnKinds& b) { return a.name < b.name; });
    return out;
  }
  std::map<std::string, std::string> types() const {
    std::map<std::string, std::string> out;
    for (const auto& [k, c] : by_key_)
      if (!c.skip && c.present && c.kind != nullptr) out.emplace(c.name, c.kind);
    return out;
  }

 private:
  struct Column {
    std::string name;
    const char* kind = nullptr;
    std::uint32_t kinds = 0;
    std::uint64_t empty_texts = 0;
    int position = -1;
    bool skip = false;
    bool present = false;
  };
  const StringInterner& interner_;
  std::vector<std::string> left_out_;
  absl::flat_hash_map<std::uint64_t, Column> by_key_;
  std::vector<std::string> names_;
};

// A relationship file's own columns, which name each row's endpoints.
const std::vector<std::string> kEdgeFileColumns = {"source_id", "source_type", "target_id",
                                                   "target_type"};
constexpr std::string_view kEdgeFileHeader = "source_id,source_type,target_id,target_type";

// The blueprint renames a renamed property's column back to the property's name, except onto
// a column the junction table reads as a key (source_id, target_id): those come back under
// the column's name, and the warning says so.
void note_renamed_columns(ConnectionExport& ce, const std::vector<RenamedColumn>& renamed,
                          const std::string& type, std::vector<std::string>& warnings) {
  for (const RenamedColumn& r : renamed) {
    if (r.property != "source_id" && r.property != "target_id") {
      ce.renames.emplace(r.column, r.property);
      continue;
    }
    const std::string_view role = r.property == "source_id" ? "source's id" : "target's id";
    warnings.push_back(fmt::format(
        "{}: property '{}' of relationship type '{}' is written as column '{}', since the "
        "file's own '{}' column holds each row's {}; a blueprint junction table cannot rename a "
        "column onto one of its key columns, so the reload brings it back as '{}'",
        ce.path, r.property, type, r.column, r.property, role, r.column));
  }
}

// The names of a node file's id and title columns: the type's own id and title fields when it
// has them ("sku" and "label" for a type loaded with those keys), else "id" and "title".
struct KeyColumns {
  std::string id;
  std::string title;
};

KeyColumns key_columns_of(const DirGraph& graph, const std::string& type) {
  auto field = [&](const FieldAliasMap& aliases, const char* plain) {
    auto it = aliases.find(type);
    return it == aliases.end() || it->second.empty() ? std::string(plain) : it->second;
  };
  KeyColumns out{field(*graph.id_field_aliases, "id"), field(*graph.title_field_aliases, "title")};
  // Two fields of one name could not both be read back; the built-in names then stand.
  if (out.id == out.title) out = KeyColumns{"id", "title"};
  return out;
}

// One CSV file of the export set, streamed in pieces of about a mebibyte.
constexpr std::size_t kCsvPiece = 1 << 20;

class CsvFile {
 public:
  explicit CsvFile(DurableFile file) : file_(std::move(file)) {
    text.reserve(kCsvPiece + kCsvPiece / 4);
  }
  // The header row: the fixed leading columns as they are, then each named column as a field.
  void header(std::string_view fixed, const std::vector<std::string>& names) {
    text += fixed;
    for (const std::string& c : names) {
      text.push_back(',');
      cypher::csv_write_field(text, c);
    }
    end_row();
  }
  void end_row() {
    text.push_back('\n');
    if (text.size() >= kCsvPiece) {
      file_.append(text);
      text.clear();
    }
  }
  // A finished run of rows, made elsewhere.
  void put(std::string_view rows) {
    if (!text.empty()) file_.append(text);
    text.clear();
    file_.append(rows);
  }
  // Flushes the file to storage; a stop that came meanwhile is acted on right after.
  void commit() {
    if (!text.empty()) file_.append(text);
    text.clear();
    file_.commit();
    stop_point();
  }
  std::string text;

 private:
  DurableFile file_;
};

// Writes the cells of one row in header order; `cells` is reused between rows. A float is
// written as it is inside a list, a whole one with its decimal (2.0), so that a text column
// keeps it apart from the integer 2.
template <class Props>
void write_cells(std::string& out, const FileColumns& columns, std::size_t n_columns,
                 const Props& props, std::vector<const Value*>& cells) {
  cells.assign(n_columns, nullptr);
  for (const auto& [key, value] : props) {
    const int at = columns.position(key);
    if (at >= 0) cells[static_cast<std::size_t>(at)] = &value;
  }
  for (const Value* v : cells) {
    out.push_back(',');
    if (v == nullptr) continue;
    cypher::csv_write_field(out, format_exact_text(*v));
  }
}

// Rows are made in runs of this many on the query pool, a few runs per worker at a time, and
// written in order.
constexpr std::size_t kEdgeRunRows = 16384;
constexpr std::size_t kNodeRunRows = 4096;

// The rows of one node file made by one run, with the "id,type" cells of each node written
// (relationship rows name their endpoints by them).
struct NodeRun {
  std::string text;
  std::string endpoints;
  std::vector<std::pair<std::uint32_t, std::size_t>> ends;  // node, end of its cells
};

// Whether a node is a provisional stub that the reload makes again from its relationship rows
// alone: marked, and holding nothing of its own (a stub's title is its id) that a made stub
// would lack.
enum class StubKind { None, Remade, Kept };

StubKind stub_kind(const NodeView& view, InternedKey mark, const StringInterner& interner) {
  const std::optional<Value> flag = view.property(mark);
  if (!flag || !flag->is_boolean() || !flag->as_bool()) return StubKind::None;
  const Value id = export_node_id(view);
  const Value title = export_node_title(view);
  if (!title.is_null() &&
      (title.tag() != id.tag() ||
       format_exact_display_string(title) != format_exact_display_string(id)))
    return StubKind::Kept;
  // A stored "type" is a property like any other, which a made stub would lack.
  for (const NamedValue& p : view.named_properties(interner))
    if (p.name != kProvisionalMark && (p.name == "type" || !is_reserved_property_name(p.name)) &&
        !p.value.is_null())
      return StubKind::Kept;
  return StubKind::Remade;
}

}  // namespace

std::variant<CsvExportReport, std::string> export_csv(const DirGraph& graph,
                                                      const std::string& output_dir,
                                                      ExportNodes selected,
                                                      bool beside_other_files) {
  namespace fs = std::filesystem;
  ExportScope scope(graph, selected);
  const GraphBackend& backend = graph.backend;
  CsvExportReport report;
  report.output_dir = output_dir;
  report.log.push_back(fmt::format("Exporting to {}...", output_dir));

  // Relationships by type, in the order the scope's nodes yield them.
  std::map<std::string, std::vector<EdgeRow>> edge_groups;
  {
    absl::flat_hash_map<std::uint64_t, std::vector<EdgeRow>*> by_key;
    for (std::uint32_t i : scope.nodes()) {
      stop_point();
      scope.edges_of(i, [&](std::uint32_t source, std::uint32_t target, const EdgeData& record) {
        auto [it, inserted] = by_key.try_emplace(record.connection_type.value, nullptr);
        if (inserted)
          it->second = &edge_groups[export_type_name(graph, record.connection_type)];
        it->second->push_back(EdgeRow{source, target, &record});
      });
    }
  }

  // The nodes by type, and the provisional stubs among them (few, if any).
  const InternedKey mark = InternedKey::from_name(kProvisionalMark);
  std::map<std::string, std::vector<std::uint32_t>> node_groups;
  absl::flat_hash_map<std::uint32_t, StubKind> stubs;
  for (std::uint32_t i : scope.nodes()) {
    stop_point();
    std::optional<NodeView> view = backend.node_view(i);
    if (!view) continue;
    node_groups[export_type_name(graph, view->record->node_type)].push_back(i);
    if (const StubKind kind = stub_kind(*view, mark, graph.interner); kind != StubKind::None)
      stubs.emplace(i, kind);
  }
  // The secondary labels of each type's nodes (stubs the reload makes again included: the
  // blueprint's labels are given to every node of the type).
  std::map<std::string, TypeLabels> labels_of_type;
  for (const auto& [type, group] : node_groups) {
    TypeLabels labels = type_labels(graph, group);
    if (!labels.shared.empty() || !labels.partial.empty())
      labels_of_type.emplace(type, std::move(labels));
  }
  // A stub that an exported relationship names, and that holds nothing of its own, is left to
  // the relationship rows; its type keeps its file, which a junction table may hang on. Every
  // other stub is a row like any node.
  absl::flat_hash_set<std::uint32_t> remade;
  if (!stubs.empty()) {
    auto note = [&](std::uint32_t node) {
      auto it = stubs.find(node);
      if (it != stubs.end() && it->second == StubKind::Remade) remade.insert(node);
    };
    for (const auto& [type, rows] : edge_groups)
      for (const EdgeRow& row : rows) {
        note(row.source);
        note(row.target);
      }
  }
  std::vector<std::pair<std::uint32_t, const std::string*>> remade_stubs;
  std::map<std::string, std::uint64_t> remade_counts;
  std::map<std::string, std::uint64_t> kept_stubs;
  if (!stubs.empty()) {
    for (auto& [type, group] : node_groups) {
      std::erase_if(group, [&](std::uint32_t node) {
        if (remade.contains(node)) {
          remade_stubs.emplace_back(node, &type);
          ++remade_counts[type];
          return true;
        }
        if (stubs.contains(node)) ++kept_stubs[type];
        return false;
      });
    }
  }
  const std::map<std::string, std::vector<std::uint32_t>> series =
      series_nodes_of(graph, node_groups);
  // Each relationship type's rows by the type of their source node, in discovery order.
  std::map<std::string, std::map<std::string, std::vector<EdgeRow>>> edge_files;
  std::map<std::string, std::set<std::string>> connection_sources;
  static const std::string kUnresolved;
  for (auto& [type, rows] : edge_groups) {
    auto& by_source = edge_files[type];
    absl::flat_hash_map<std::uint64_t, std::vector<EdgeRow>*> by_key;
    std::vector<EdgeRow>* unresolved = nullptr;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (k % kEdgeRunRows == 0) stop_point();
      const EdgeRow& row = rows[k];
      std::optional<InternedKey> key = backend.node_type_of(row.source);
      std::vector<EdgeRow>*& file =
          key ? by_key.try_emplace(key->value, nullptr).first->second : unresolved;
      if (file == nullptr) file = &by_source[key ? export_type_name(graph, *key) : kUnresolved];
      file->push_back(row);
    }
    std::vector<EdgeRow>().swap(rows);
    for (const auto& [source, _] : by_source) connection_sources[type].insert(source);
  }

  // How each type's ids are declared, and its nodes by the file they go to: a type whose ids
  // are of several kinds (integers, floats, Booleans, dates, date-times, texts) gets one file
  // per kind (the kind its first node's id is of first), so that every file declares its ids
  // as they are.
  std::map<std::string, std::vector<std::uint32_t>> stubs_by_type;
  for (const auto& [node, type] : remade_stubs) stubs_by_type[*type].push_back(node);
  std::map<std::string, char> type_kinds;
  std::map<std::string, std::set<ValueTag>> ids_as_text;
  std::map<std::string, TypeIdKinds> unmatched_ids;  // types with NaN or empty-text ids
  std::map<std::string, std::uint64_t> matching_ids;
  std::map<std::string, std::vector<NodePart>> node_parts;
  std::map<std::string, std::vector<std::string>> node_part_labels;
  std::map<std::string, std::uint64_t> empty_titles;
  std::map<std::string, std::map<ValueTag, std::uint64_t>> titles_as_text;
  for (auto& [type, group] : node_groups) {
    // Each node's id and title kinds, and the votes of the titles by pair of kinds, found per
    // run and merged in order.
    std::vector<std::pair<char, char>> codes(group.size());
    struct TitleScan {
      TypeIdKinds ids;
      std::string title_order;
      std::uint64_t empty_titles = 0;
      std::map<ValueTag, std::uint64_t> titles_as_text;
      std::array<typing::TypeVotes, kKindSlots * kKindSlots> votes{};
    };
    const WorkerStopPoint stop;
    std::vector<TitleScan> scans =
        parallel::run_region(group.size(), kNodeRunRows, [&](const parallel::Chunk& c) {
          stop();
          TitleScan scan;
          for (std::size_t k = c.begin; k < c.end; ++k) {
            std::optional<NodeView> view = backend.node_view(group[k]);
            if (!view) continue;
            const char id_kind = scan.ids.look(export_node_id(*view));
            const Value title = export_node_title(*view);
            const char title_kind = file_kind(id_kind_code(title));
            codes[k] = {id_kind, title_kind};
            if (title_kind == 0) continue;
            if (scan.title_order.find(title_kind) == std::string::npos)
              scan.title_order.push_back(title_kind);
            if (title.is_string() && title.as_str().empty()) ++scan.empty_titles;
            if (id_kind_code(title) == 'o') ++scan.titles_as_text[title.tag()];
            typing::TypeVotes& v =
                scan.votes[kind_slot(id_kind) * kKindSlots + kind_slot(title_kind)];
            if (v.saw_text) continue;
            if (title.is_int64()) v.saw_integer = 1;
            else if (title.is_boolean()) v.saw_boolean = 1;
            else if (title.is_string()) typing::classify_cell(v, title.as_str());
            else typing::classify_cell(v, format_exact_display_string(title));
          }
          return scan;
        });
    TypeIdKinds found;
    std::string title_order;
    std::array<typing::TypeVotes, kKindSlots * kKindSlots> votes{};
    for (const TitleScan& scan : scans) {
      found.merge(scan.ids);
      for (char k : scan.title_order)
        if (title_order.find(k) == std::string::npos) title_order.push_back(k);
      if (scan.empty_titles != 0) empty_titles[type] += scan.empty_titles;
      for (const auto& [tag, n] : scan.titles_as_text) titles_as_text[type][tag] += n;
      for (std::size_t k = 0; k < votes.size(); ++k) typing::merge_votes(votes[k], scan.votes[k]);
    }
    // The kinds of the written ids, then of the stubs' ids, which the relationship rows make.
    std::string id_order = found.kinds;
    const auto type_stubs = stubs_by_type.find(type);
    if (type_stubs != stubs_by_type.end())
      for (std::uint32_t node : type_stubs->second)
        if (std::optional<NodeView> view = backend.node_view(node))
          found.look(export_node_id(*view));
    if (found.unmatched()) unmatched_ids[type] = found;
    if (!found.as_text.empty()) ids_as_text[type] = std::move(found.as_text);
    const std::string& kinds = found.kinds;
    // Only these kinds have ids that match one another.
    auto has = [&](char k) { return kinds.find(k) != std::string::npos; };
    if ((has('i') && has('f')) || (has('d') && has('t')) || found.bracketed_text)
      if (const std::uint64_t matching = ids_matching_another(
              backend, group, type_stubs == stubs_by_type.end() ? nullptr : &type_stubs->second))
        matching_ids[type] = matching;
    const char first_kind = kinds.empty() ? '\0' : kinds.front();
    type_kinds[type] = kinds.size() >= 2 ? kMixedIds : first_kind;
    if (first_kind == 0) type_kinds.erase(type);
    std::vector<NodePart>& parts = node_parts[type];
    // Only the stubs, which the relationship rows make, may hold the other id kinds.
    if (id_order.empty()) id_order.push_back(first_kind);
    // A type whose ids, or whose titles, are of several kinds has one file per pair of kinds
    // (the kinds of its first node first); a node without an id or a title goes with the
    // first kind of its type.
    const bool by_id = kinds.size() >= 2;
    const bool by_title = title_order.size() >= 2;
    auto part_of = [&](std::pair<char, char> c) {
      const char id_kind = !by_id ? first_kind : c.first != 0 ? c.first : id_order.front();
      const char title_kind = c.second != 0 ? c.second : title_order.empty() ? '\0' : title_order.front();
      return std::pair<char, char>(id_kind, title_kind);
    };
    if (!by_id && !by_title && !group.empty())
      parts.push_back(NodePart{first_kind, title_order.empty() ? '\0' : title_order.front(), {},
                               std::move(group)});
    for (std::size_t k = 0; k < group.size(); ++k) {
      const std::pair<char, char> key = part_of(codes[k]);
      auto part = std::find_if(parts.begin(), parts.end(), [&](const NodePart& p) {
        return p.kind == key.first && p.title_kind == key.second;
      });
      if (part == parts.end()) part = parts.insert(parts.end(), NodePart{key.first, key.second, {}, {}});
      part->nodes.push_back(group[k]);
    }
    if (parts.empty()) parts.push_back(NodePart{id_order.front(), '\0', {}, {}});
    std::vector<std::uint32_t>().swap(group);
    // A part's titles are declared in their kind where the reload would read their texts as
    // another ("7" as a number, a date as text).
    for (NodePart& part : parts) {
      if (part.title_kind == 0) continue;
      typing::TypeVotes all;
      for (std::size_t k = 0; k < votes.size(); ++k) {
        const std::pair<char, char> pair(kKinds[k / kKindSlots], kKinds[k % kKindSlots]);
        if (part_of(pair) != std::pair<char, char>(part.kind, part.title_kind)) continue;
        typing::merge_votes(all, votes[k]);
      }
      const std::string declared = id_kind_name(part.title_kind);
      if (declared != voted_kind_name(typing::kind_from_votes(all))) part.title_type = declared;
    }
    for (std::size_t k = 1; k < parts.size(); ++k) {
      std::string label = by_id ? id_kind_name(parts[k].kind) + "_ids" : std::string();
      if (by_title)
        label += (label.empty() ? "" : ".") + id_kind_name(parts[k].title_kind) + "_titles";
      node_part_labels[type].push_back(std::move(label));
    }
  }
  auto kind_of_type = [&](const std::string& type) -> char {
    auto it = type_kinds.find(type);
    return it == type_kinds.end() ? '\0' : it->second;
  };
  // Whether the types' ids are not all of one kind: only then may the rows of one file name
  // targets of several kinds.
  const bool kinds_differ = std::any_of(type_kinds.begin(), type_kinds.end(), [&](const auto& e) {
    return e.second == kMixedIds || e.second != type_kinds.begin()->second;
  });
  // The rows of one relationship type and source type are split further by the kinds of their
  // endpoint ids where the source type, or the target types, have ids of several kinds: a
  // junction table declares one kind per id column. A stub's row goes by the kind of the stub's own id,
  // which the reload gives the stub it makes.
  std::map<std::string, std::map<std::string, std::vector<EdgePart>>> edge_parts;
  std::map<std::string, std::map<std::string, std::vector<std::string>>> connection_part_labels;
  for (auto& [type, by_source] : edge_files) {
    for (auto& [source, rows] : by_source) {
      stop_point();
      std::vector<EdgePart>& parts = edge_parts[type][source];
      absl::flat_hash_map<std::uint64_t, char> target_type_kinds;
      auto target_type_kind = [&](std::uint32_t node) -> char {
        std::optional<InternedKey> key = backend.node_type_of(node);
        if (!key) return 0;
        auto [it, inserted] = target_type_kinds.try_emplace(key->value, '\0');
        if (inserted) it->second = kind_of_type(export_type_name(graph, *key));
        return it->second;
      };
      const bool by_source_kind = kind_of_type(source) == kMixedIds;
      bool by_target_kind = false;
      // Split by the kind of the target ids where they are not of one kind: some target type
      // has ids of several kinds, or two target types have ids of two kinds.
      if (kinds_differ) {
        char common = 0;
        for (const EdgeRow& row : rows) {
          stop_point();
          const char k = target_type_kind(row.target);
          if (k == 0) continue;
          if (k == kMixedIds || (common != 0 && k != common)) {
            by_target_kind = true;
            break;
          }
          common = k;
        }
      }
      if (!by_source_kind && !by_target_kind) {
        parts.push_back(EdgePart{0, 0, false, std::move(rows)});
        continue;
      }
      for (const EdgeRow& row : rows) {
        stop_point();
        const char sk = by_source_kind ? file_kind_of(backend, row.source) : '\0';
        const char tk =
            by_target_kind && target_type_kind(row.target) != 0 ? file_kind_of(backend, row.target)
                                                                : '\0';
        auto part = std::find_if(parts.begin(), parts.end(), [&](const EdgePart& p) {
          return p.source_kind == sk && p.target_kind == tk;
        });
        if (part == parts.end())
          part = parts.insert(parts.end(), EdgePart{sk, tk, by_target_kind, {}});
        part->rows.push_back(row);
      }
      std::vector<EdgeRow>().swap(rows);
      // Named by the kinds their id columns declare (a source type of one kind: its kind).
      auto label = [](char kind) {
        return kind == 0 || kind == kMixedIds ? std::string("any") : id_kind_name(kind);
      };
      const char source_kind = kind_of_type(source);
      for (std::size_t k = 1; k < parts.size(); ++k)
        connection_part_labels[type][source].push_back(fmt::format(
            "{}_to_{}_ids", label(parts[k].source_kind != 0 ? parts[k].source_kind : source_kind),
            label(parts[k].target_kind)));
    }
  }

  std::vector<std::string> node_types;
  for (const auto& [t, parts] : node_parts) node_types.push_back(t);
  static const std::map<std::string, std::string> kNoParents;
  const std::map<std::string, std::string>& parents =
      graph.parent_types ? *graph.parent_types : kNoParents;
  auto allocated = allocate_export_paths(node_types, connection_sources, parents,
                                         node_part_labels, connection_part_labels);
  if (std::holds_alternative<std::string>(allocated)) return std::get<std::string>(allocated);
  const ExportPaths& paths = std::get<ExportPaths>(allocated);

  const fs::path root(output_dir);
  // Every file is written into the set's staging folder first; the folder's earlier export
  // stays whole until the commit at the end moves the new one into place.
  // The folder is admitted by the file-write gateway first, as every export set is: a link
  // is written through, a file in its place refused (and a folder of someone else's files,
  // unless the set is written beside them).
  std::optional<graph_file::GuardedWrite> write;
  try {
    graph_file::WriteGuards guards;
    guards.kind = graph_file::WriteKind::ExportSet;
    // Exports into one folder are ordered by the set's own lock.
    guards.lease = graph_file::LeaseRule::Declined;
    guards.beside_other_files = beside_other_files;
    write.emplace(graph_file::GuardedWrite::begin(output_dir, std::move(guards)));
  } catch (const EngineError& e) {
    if (e.kind() == ErrorKind::Cancelled) throw;
    return e.message();
  }
  std::optional<ExportSet> set;
  try {
    set.emplace(output_dir);
  } catch (const EngineError& e) {
    if (e.kind() == ErrorKind::Cancelled) throw;
    return fmt::format("Failed to create nodes directory: {}", io_failure_reason(e));
  }
  std::error_code ec;
  fs::create_directories(root / "nodes", ec);
  if (ec) return fmt::format("Failed to create nodes directory: {}", ec.message());
  if (!edge_groups.empty()) {
    fs::create_directories(root / "connections", ec);
    if (ec) return fmt::format("Failed to create connections directory: {}", ec.message());
  }
  for (const std::string& dir : paths.connection_dirs) {
    fs::create_directories(root / dir, ec);
    if (ec) return fmt::format("Failed to create connections directory: {}", ec.message());
  }
  for (const std::string& dir : paths.node_dirs) {
    fs::create_directories(root / dir, ec);
    if (ec) return fmt::format("Failed to create sub-node directory: {}", ec.message());
  }

  // Each exported node's "id,type" cells as relationship rows name it, made once per node and
  // kept in one buffer. Relationship rows look their endpoints up at random, so the lookup is a
  // table over the node indexes when they lie close together (the whole graph), else a map.
  std::string endpoint_text;
  std::vector<std::size_t> endpoint_start;  // per endpoint: its first byte; one more at the end
  std::uint32_t max_node = 0;
  for (std::uint32_t i : scope.nodes()) max_node = std::max(max_node, i);
  const bool dense = !scope.nodes().empty() &&
                     max_node / 4 <= scope.nodes().size() + 4096;
  constexpr std::uint32_t kNoEndpoint = UINT32_MAX;
  std::vector<std::uint32_t> endpoint_table;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> endpoint_map;
  if (dense)
    endpoint_table.assign(static_cast<std::size_t>(max_node) + 1, kNoEndpoint);
  else
    endpoint_map.reserve(scope.nodes().size());
  auto note_endpoint = [&](std::uint32_t node) {
    const auto at = static_cast<std::uint32_t>(endpoint_start.size());
    if (dense) endpoint_table[node] = at;
    else endpoint_map.emplace(node, at);
  };

  // Writes one node file; the message of its failure, if any.
  auto write_node_file = [&](const std::string& rel, const std::vector<std::uint32_t>& group,
                             const FileColumns& columns, const std::vector<std::string>& names,
                             const std::string& type_cell,
                             const KeyColumns& key_columns) -> std::optional<std::string> {
    try {
      CsvFile out(set->stage(rel));
      out.header(csv_field(key_columns.id) + "," + csv_field(key_columns.title), names);
      const std::size_t wave_rows = kNodeRunRows * 2 * parallel::pool_size();
      for (std::size_t wave = 0; wave < group.size(); wave += wave_rows) {
        stop_point();
        const std::size_t n = std::min(wave_rows, group.size() - wave);
        std::vector<NodeRun> runs =
            parallel::run_region(n, kNodeRunRows, [&](const parallel::Chunk& c) {
              NodeRun run;
              run.text.reserve(c.size() * 48);
              std::vector<KeyValue> props;
              std::vector<const Value*> row_cells;
              for (std::size_t k = wave + c.begin; k < wave + c.end; ++k) {
                std::optional<NodeView> view = backend.node_view(group[k]);
                if (!view) continue;
                const std::size_t id_start = run.text.size();
                cypher::csv_write_field(run.text,
                                        format_exact_display_string(export_node_id(*view)));
                run.endpoints.append(run.text, id_start);
                run.endpoints.push_back(',');
                run.endpoints += type_cell;
                run.ends.emplace_back(group[k], run.endpoints.size());
                run.text.push_back(',');
                cypher::csv_write_field(run.text,
                                        format_exact_display_string(export_node_title(*view)));
                view->properties(props);
                write_cells(run.text, columns, names.size(), props, row_cells);
                run.text.push_back('\n');
              }
              return run;
            });
        for (const NodeRun& run : runs) {
          out.put(run.text);
          const std::size_t base = endpoint_text.size();
          endpoint_text += run.endpoints;
          std::size_t start = base;
          for (const auto& [node, end] : run.ends) {
            note_endpoint(node);
            endpoint_start.push_back(start);
            start = base + end;
          }
        }
      }
      out.commit();
    } catch (const EngineError& e) {
      if (e.kind() == ErrorKind::Cancelled) throw;
      return write_failure_text(rel, e);
    }
    return std::nullopt;
  };

  // The ids written more than once among the "id,type" cells noted from `first` on (those of
  // one file): the reload makes one node of each. Hashes first, the cells themselves only when
  // two hashes meet.
  auto repeated_id_cells = [&](std::size_t first) {
    RepeatedIds out;
    auto cells_at = [&](std::size_t i) {
      const std::size_t end =
          i + 1 < endpoint_start.size() ? endpoint_start[i + 1] : endpoint_text.size();
      return std::string_view(endpoint_text).substr(endpoint_start[i], end - endpoint_start[i]);
    };
    // An empty id cell names no id.
    auto has_id = [](std::string_view cells) { return !cells.starts_with(','); };
    const std::size_t n = endpoint_start.size() - first;
    constexpr std::uint64_t kNoId = 0;
    std::vector<std::uint64_t> hashes(n);
    const WorkerStopPoint stop;
    parallel::for_each_chunk(n, kNodeRunRows, [&](const parallel::Chunk& c) {
      stop();
      for (std::size_t i = c.begin; i < c.end; ++i)
        if (const std::string_view cells = cells_at(first + i); has_id(cells))
          hashes[i] = absl::HashOf(cells) | 1;  // never kNoId
    });
    // Each shard of the hashes looked at by one worker.
    const std::size_t shards = std::max<std::size_t>(1, std::min(parallel::pool_size(), n / 65536));
    const std::vector<char> met_in = parallel::run_region(shards, 1, [&](const parallel::Chunk& c) {
      absl::flat_hash_set<std::uint64_t> seen;
      seen.reserve(n / shards + 16);
      for (std::size_t i = 0; i < n; ++i) {
        if (i % kNodeRunRows == 0) stop();
        const std::uint64_t h = hashes[i];
        if (h != kNoId && (h >> 33) % shards == c.begin && !seen.insert(h).second) return char{1};
      }
      return char{0};
    });
    if (std::find(met_in.begin(), met_in.end(), char{1}) == met_in.end()) return out;
    absl::flat_hash_map<std::string_view, std::uint64_t> counts;
    for (std::size_t i = first; i < endpoint_start.size(); ++i) {
      if ((i - first) % kNodeRunRows == 0) stop_point();
      if (const std::string_view cells = cells_at(i); has_id(cells)) ++counts[cells];
    }
    for (const auto& [cells, n] : counts)
      if (n > 1) out.add(RepeatedIds{1, n});
    return out;
  };

  std::map<std::string, NodeTypeExport> node_exports;
  std::uint64_t total_nodes = 0;
  for (const auto& [type, parts] : node_parts) {
    stop_point();
    // The key and title columns go by the names the type knows them by (its id and title
    // fields when it has its own), so the reload gives the type the same fields again.
    const KeyColumns key_columns = key_columns_of(graph, type);
    // The columns: every property some node of the type holds, found per run and merged; the
    // files of one type share them. A node's own id and title are no property columns, under
    // whatever name, nor is the stub mark.
    const std::vector<std::string> left_out = {"id", "title", key_columns.id, key_columns.title,
                                               std::string(kProvisionalMark)};
    FileColumns columns(graph.interner, left_out);
    for (const NodePart& part : parts) {
      stop_point();
      const std::vector<std::uint32_t>& group = part.nodes;
      const WorkerStopPoint stop;
      std::vector<FileColumns> found =
          parallel::run_region(group.size(), kNodeRunRows, [&](const parallel::Chunk& c) {
            stop();
            FileColumns found_part(graph.interner, left_out);
            std::vector<KeyValue> props;
            for (std::size_t k = c.begin; k < c.end; ++k) {
              std::optional<NodeView> view = backend.node_view(group[k]);
              if (!view) continue;
              view->properties(props);
              for (const auto& [key, value] : props) found_part.add(key, value);
            }
            return found_part;
          });
      for (const FileColumns& found_part : found) columns.merge(found_part);
    }
    const std::vector<std::string>& names = columns.order();
    // Named in the first file that holds some.
    RepeatedIds repeated_ids;
    std::string repeated_file;
    std::string type_cell;
    cypher::csv_write_field(type_cell, type);
    NodeTypeExport& exported = node_exports[type];
    std::uint64_t written = 0;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      const std::string& rel =
          p == 0 ? paths.node_files.at(type) : paths.node_part_files.at(type).at(p - 1);
      const std::size_t first_endpoint = endpoint_start.size();
      if (std::optional<std::string> failure =
              write_node_file(rel, parts[p].nodes, columns, names, type_cell, key_columns))
        return std::move(*failure);
      if (const RepeatedIds found = repeated_id_cells(first_endpoint); found.ids != 0) {
        if (repeated_ids.ids == 0) repeated_file = rel;
        repeated_ids.add(found);
      }
      report.log.push_back(fmt::format("  {}: {} nodes, {} properties", rel,
                                       parts[p].nodes.size(), names.size()));
      exported.files.push_back(
          NodeFileExport{rel, id_kind_name(parts[p].kind), parts[p].title_type});
      written += parts[p].nodes.size();
      ++report.files_written;
    }
    exported.property_types = columns.types();
    exported.id_column = key_columns.id;
    exported.title_column = key_columns.title;
    const std::string& rel = paths.node_files.at(type);
    if (auto labels = labels_of_type.find(type); labels != labels_of_type.end()) {
      exported.labels = labels->second.shared;
      note_partial_labels(report.warnings, rel, type, labels->second);
    }
    note_column_kinds(report.warnings, rel, fmt::format("type '{}'", type), columns.held_kinds());
    if (auto as_text = ids_as_text.find(type); as_text != ids_as_text.end()) {
      // Named in the file that holds them (the type's text ids).
      const auto text_part = std::find_if(parts.begin(), parts.end(),
                                          [](const NodePart& p) { return p.kind == 's'; });
      const std::size_t at = text_part == parts.end() ? 0 : text_part - parts.begin();
      std::vector<std::string_view> names;
      for (ValueTag tag : as_text->second) names.push_back(other_kind_plural(tag));
      report.warnings.push_back(fmt::format(
          "{}: the ids of type '{}' include {}, which are written as their text; the reload "
          "reads them back as texts",
          exported.files[at].path, type, and_listed(names)));
    }
    if (auto unmatched = unmatched_ids.find(type); unmatched != unmatched_ids.end())
      note_unmatched_ids(report.warnings, rel, type, unmatched->second);
    if (auto matching = matching_ids.find(type); matching != matching_ids.end())
      report.warnings.push_back(fmt::format(
          "{}: {} id(s) of type '{}' match another id of the type the way the reload finds a "
          "node by its id (1.0 matches 1, a date the midnight of its day, the text 'x' the text "
          "'[\"x\"]'); the reload takes each such pair as one node, so they will not come back "
          "apart",
          rel, matching->second, type));
    if (repeated_ids.ids != 0)
      report.warnings.push_back(fmt::format(
          "{}: {} id(s) of type '{}' are each held by more than one node ({} nodes in all); "
          "every node is written, but the reload keeps one node per id, so {} node(s) will "
          "not come back",
          repeated_file, repeated_ids.ids, type, repeated_ids.nodes,
          repeated_ids.nodes - repeated_ids.ids));
    if (auto as_text = titles_as_text.find(type); as_text != titles_as_text.end()) {
      // Named in the file of the type's text titles, where they go.
      const auto text_part = std::find_if(parts.begin(), parts.end(),
                                          [](const NodePart& p) { return p.title_kind == 's'; });
      note_titles_as_text(report.warnings,
                          exported.files[text_part == parts.end() ? 0 : text_part - parts.begin()]
                              .path,
                          type, as_text->second);
    }
    if (auto empty = empty_titles.find(type); empty != empty_titles.end())
      report.warnings.push_back(fmt::format(
          "{}: {} title(s) of type '{}' are empty texts, which are written as empty cells; the "
          "reload reads them as missing titles (null)",
          rel, empty->second, type));
    if (auto remade = remade_counts.find(type); remade != remade_counts.end())
      report.log.push_back(fmt::format(
          "  {}: {} provisional stub node(s) left to the relationship rows, which make them "
          "again as stubs on reload",
          rel, remade->second));
    if (auto kept = kept_stubs.find(type); kept != kept_stubs.end())
      report.log.push_back(fmt::format(
          "  {}: {} provisional stub node(s) written as ordinary nodes (they hold data of their "
          "own or have no exported relationship, so the reload cannot make them as stubs)",
          rel, kept->second));
    report.nodes[type] = written;
    total_nodes += written;
  }

  // The stubs left out of the rows are named by the relationship rows all the same.
  for (const auto& [node, type] : remade_stubs) {
    std::optional<NodeView> view = backend.node_view(node);
    if (!view) continue;
    note_endpoint(node);
    endpoint_start.push_back(endpoint_text.size());
    cypher::csv_write_field(endpoint_text, format_exact_display_string(export_node_id(*view)));
    endpoint_text.push_back(',');
    cypher::csv_write_field(endpoint_text, *type);
  }
  endpoint_start.push_back(endpoint_text.size());
  // Appends the node's "id,type" cells, or the two empty cells of a node not written.
  auto write_endpoint = [&](std::string& out, std::uint32_t node) {
    std::uint32_t at = kNoEndpoint;
    if (dense) {
      if (node <= max_node) at = endpoint_table[node];
    } else if (auto it = endpoint_map.find(node); it != endpoint_map.end()) {
      at = it->second;
    }
    if (at == kNoEndpoint) {
      out.push_back(',');
      return;
    }
    out.append(endpoint_text, endpoint_start[at], endpoint_start[at + 1] - endpoint_start[at]);
  };
  // The declared kind of the target ids of rows reaching `targets` alone: the kind of the ids
  // of every one of them, when it is one.
  auto common_target_kind = [&](const std::set<std::string>& targets) -> char {
    char common = 0;
    bool first = true;
    for (const std::string& t : targets) {
      if (t.empty()) continue;
      const char k = kind_of_type(t);
      if (k == 0 || k == kMixedIds) return 0;
      if (first) common = k;
      else if (k != common) return 0;
      first = false;
    }
    return common;
  };
  ConnectionExports connection_exports;
  std::uint64_t total_edges = 0;
  for (const auto& [type, by_source] : edge_parts) {
    for (const auto& [source, parts] : by_source) {
      stop_point();
      // The files of one type and source type share their columns.
      FileColumns columns(graph.interner);
      for (const EdgePart& part : parts)
        for (std::size_t k = 0; k < part.rows.size(); ++k) {
          if (k % kEdgeRunRows == 0) stop_point();
          for (const auto& [key, value] : part.rows[k].record->properties) columns.add(key, value);
        }
      // A property named like one of the file's own columns is written under a free name.
      std::vector<RenamedColumn> renamed;
      const std::vector<std::string> properties =
          columns_beside(kEdgeFileColumns, columns.order(), renamed);
      std::map<std::string, std::string> property_types = columns.types();
      for (const RenamedColumn& r : renamed) {
        auto node = property_types.extract(r.property);
        if (!node.empty()) {
          node.key() = r.column;
          property_types.insert(std::move(node));
        }
      }
      const std::string& first_rel = paths.connection_files.at(type).at(source);
      note_column_kinds(report.warnings, first_rel, fmt::format("relationship type '{}'", type),
                        columns.held_kinds());
      std::vector<ConnectionExport>& exported = connection_exports[type][source];
      for (std::size_t p = 0; p < parts.size(); ++p) {
        stop_point();
        const EdgePart& part = parts[p];
        const std::vector<EdgeRow>& rows = part.rows;
        const std::string& rel =
            p == 0 ? first_rel : paths.connection_part_files.at(type).at(source).at(p - 1);
        // The reload keeps one relationship of a type per (source, target) pair (the rows of
        // one pair are in one file).
        {
          absl::flat_hash_set<std::uint64_t> pairs;
          pairs.reserve(rows.size());
          std::uint64_t repeated = 0;
          for (std::size_t k = 0; k < rows.size(); ++k) {
            if (k % kEdgeRunRows == 0) stop_point();
            if (!pairs.insert((std::uint64_t{rows[k].source} << 32) | rows[k].target).second)
              ++repeated;
          }
          if (repeated != 0)
            report.warnings.push_back(fmt::format(
                "{}: {} relationship(s) of type '{}' repeat the (source, target) pair of another "
                "one; every row is written, but the reload keeps one relationship per pair, so "
                "they will not come back",
                rel, repeated, type));
        }
        ConnectionExport ce;
        ce.path = rel;
        ce.source_type = source;
        ce.properties = properties;
        ce.property_types = property_types;
        absl::flat_hash_set<std::uint64_t> target_keys;
        for (std::size_t k = 0; k < rows.size(); ++k) {
          if (k % kEdgeRunRows == 0) stop_point();
          std::optional<InternedKey> target = backend.node_type_of(rows[k].target);
          if (!target) ce.target_types.insert(kUnresolved);
          else if (target_keys.insert(target->value).second)
            ce.target_types.insert(export_type_name(graph, *target));
        }
        // The id columns read as the ids they name.
        const char source_kind = kind_of_type(source);
        ce.source_id_kind = id_kind_name(part.source_kind != 0 ? part.source_kind : source_kind);
        ce.target_id_kind = id_kind_name(part.split_by_target ? part.target_kind
                                                              : common_target_kind(ce.target_types));
        note_renamed_columns(ce, renamed, type, report.warnings);
        try {
          CsvFile out(set->stage(rel));
          out.header(kEdgeFileHeader, ce.properties);
          const std::size_t wave_rows = kEdgeRunRows * 2 * parallel::pool_size();
          for (std::size_t wave = 0; wave < rows.size(); wave += wave_rows) {
            stop_point();
            const std::size_t n = std::min(wave_rows, rows.size() - wave);
            std::vector<std::string> runs =
                parallel::run_region(n, kEdgeRunRows, [&](const parallel::Chunk& c) {
                  std::string text;
                  text.reserve(c.size() * 32);
                  std::vector<const Value*> row_cells;
                  for (std::size_t k = wave + c.begin; k < wave + c.end; ++k) {
                    const EdgeRow& row = rows[k];
                    write_endpoint(text, row.source);
                    text.push_back(',');
                    write_endpoint(text, row.target);
                    write_cells(text, columns, ce.properties.size(), row.record->properties,
                                row_cells);
                    text.push_back('\n');
                  }
                  return text;
                });
            for (const std::string& run : runs) out.put(run);
          }
          out.commit();
        } catch (const EngineError& e) {
          if (e.kind() == ErrorKind::Cancelled) throw;
          return write_failure_text(rel, e);
        }
        report.log.push_back(fmt::format("  {}: {} edges", rel, rows.size()));
        report.connections[type] += rows.size();
        total_edges += rows.size();
        ++report.files_written;
        exported.push_back(std::move(ce));
      }
    }
  }

  CsvSeriesExport series_tables;
  try {
    series_tables = write_series_tables(graph, series, node_exports, *set);
  } catch (const EngineError& e) {
    if (e.kind() == ErrorKind::Cancelled) throw;
    return write_failure_text("series", e);
  }
  for (std::string& line : series_tables.log) report.log.push_back(std::move(line));
  report.files_written += series_tables.files_written;
  const std::string blueprint = add_series_entries(
      build_reload_blueprint(node_exports, parents, connection_exports), series_tables);
  for (std::string& w : left_behind_warnings(graph, scope.nodes(), !selected, "export_csv",
                                             "save() to a .tvx file keeps them",
                                             series_tables.types))
    report.warnings.push_back(std::move(w));
  for (const std::string& w : report.warnings) report.log.push_back("  warning: " + w);
  stop_point();
  try {
    DurableFile file = set->stage("blueprint.json");
    file.append(blueprint);
    file.commit();
  } catch (const EngineError& e) {
    return write_failure_text("blueprint.json", e);
  }
  // The last moment a stop leaves the folder as it was. Only now does anything a reader sees
  // change: the whole set moves into place.
  stop_point();
  try {
    set->commit();
  } catch (const EngineError& e) {
    if (e.kind() == ErrorKind::Cancelled) throw;
    return fmt::format("Failed to move the export into {}: {}", output_dir, e.message());
  }
  write->finish();
  report.log.push_back("  blueprint.json");
  ++report.files_written;
  report.log.push_back(fmt::format("Done: {} nodes, {} edges, {} files written", total_nodes,
                                   total_edges, report.files_written));
  return report;
}

}  // namespace tovlex
