#include "engine/io/export/csv_directory.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <nlohmann/json.hpp>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/export/export_failure.h"
#include "engine/io/export/export_scope.h"
#include "engine/languages/cypher/executor/csv_output.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

namespace tovlex {

namespace {

std::string file_name_fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Directories before files, then by the bytes of the name.
struct DirEntry {
  bool is_file;
  std::string name;
  auto operator<=>(const DirEntry&) const = default;
  std::string candidate() const { return is_file ? name + ".csv" : name; }
};

std::optional<std::string> unique_file_name(const std::set<std::string>& used, const DirEntry& e,
                                            std::size_t n) {
  std::string name = e.is_file ? fmt::format("export_{}.csv", n) : fmt::format("export_{}", n);
  if (used.contains(file_name_fold(name))) return std::nullopt;
  return name;
}

std::optional<std::map<DirEntry, std::string>> allocate_names(const std::set<DirEntry>& entries) {
  std::map<std::string, std::size_t> counts;
  for (const DirEntry& e : entries) ++counts[file_name_fold(e.candidate())];
  std::set<std::string> used;
  std::map<DirEntry, std::string> given;
  for (const DirEntry& e : entries) {
    const std::string candidate = e.candidate();
    if (is_portable_file_name(candidate) && counts[file_name_fold(candidate)] == 1) {
      given.emplace(e, candidate);
      used.insert(file_name_fold(candidate));
    }
  }
  for (const DirEntry& e : entries) {
    if (given.contains(e)) continue;
    std::optional<std::string> name;
    for (std::size_t n = 0; n <= used.size() && !name; ++n) name = unique_file_name(used, e, n);
    if (!name) return std::nullopt;
    used.insert(file_name_fold(*name));
    given.emplace(e, std::move(*name));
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
    const std::map<std::string, std::string>& parent_types) {
  ExportPaths paths;
  const std::set<std::string> types(node_types.begin(), node_types.end());
  std::set<std::string> parents;
  std::set<DirEntry> top;
  for (const std::string& t : types) {
    auto it = parent_types.find(t);
    if (it != parent_types.end()) {
      parents.insert(it->second);
    } else {
      top.insert(DirEntry{true, t});
    }
  }
  for (const std::string& p : parents) top.insert(DirEntry{false, p});
  std::optional<std::map<DirEntry, std::string>> names = allocate_names(top);
  if (!names) return std::string(kAllocationFailure);
  for (const auto& [entry, name] : *names)
    if (entry.is_file) paths.node_files[entry.name] = "nodes/" + name;
  for (const std::string& p : parents) {
    const std::string dir = "nodes/" + names->at(DirEntry{false, p});
    paths.node_dirs.insert(dir);
    std::set<DirEntry> children;
    for (const std::string& t : types) {
      auto it = parent_types.find(t);
      if (it != parent_types.end() && it->second == p) children.insert(DirEntry{true, t});
    }
    std::optional<std::map<DirEntry, std::string>> inner = allocate_names(children);
    if (!inner) return std::string(kAllocationFailure);
    for (const auto& [entry, name] : *inner) paths.node_files[entry.name] = dir + "/" + name;
  }
  std::set<DirEntry> connections;
  for (const auto& [c, sources] : connection_sources)
    connections.insert(DirEntry{sources.size() <= 1, c});
  std::optional<std::map<DirEntry, std::string>> cnames = allocate_names(connections);
  if (!cnames) return std::string(kAllocationFailure);
  for (const auto& [entry, name] : *cnames) {
    const std::set<std::string>& sources = connection_sources.at(entry.name);
    if (entry.is_file) {
      for (const std::string& source : sources)
        paths.connection_files[entry.name][source] = "connections/" + name;
      continue;
    }
    const std::string dir = "connections/" + name;
    paths.connection_dirs.insert(dir);
    std::set<DirEntry> files;
    for (const std::string& source : sources) files.insert(DirEntry{true, source});
    std::optional<std::map<DirEntry, std::string>> inner = allocate_names(files);
    if (!inner) return std::string(kAllocationFailure);
    for (const auto& [file, file_name] : *inner)
      paths.connection_files[entry.name][file.name] = dir + "/" + file_name;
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

std::string build_reload_blueprint(
    const std::map<std::string, std::vector<std::uint32_t>>& node_groups,
    const std::map<std::string, std::map<std::string, std::string>>& node_property_types,
    const std::map<std::string, std::string>& parent_types,
    const ConnectionExports& connection_exports, const ExportPaths& paths,
    const IdKinds& id_kinds) {
  using json = nlohmann::json;
  auto id_kind = [&](const std::string& type) -> const std::string* {
    auto it = id_kinds.find(type);
    return it == id_kinds.end() ? nullptr : &it->second;
  };
  json doc = json::object();
  doc["nodes"] = json::object();
  doc["settings"] = json{{"root", "."}};
  for (const auto& [type, group] : node_groups) {
    json node = json::object();
    node["csv"] = paths.node_files.at(type);
    node["pk"] = "id";
    node["title"] = "title";
    json props = json::object();
    if (auto it = node_property_types.find(type); it != node_property_types.end())
      for (const auto& [name, kind] : it->second) props[name] = kind;
    if (const std::string* kind = id_kind(type)) props["id"] = *kind;
    if (!props.empty()) node["properties"] = std::move(props);
    if (auto it = parent_types.find(type); it != parent_types.end()) node["parent"] = it->second;
    json junctions = json::object();
    for (const auto& [conn, by_source] : connection_exports) {
      auto found = by_source.find(type);
      if (found == by_source.end()) continue;
      const ConnectionExport& ce = found->second;
      // A target that did not resolve has no type to name; its rows build nothing.
      std::vector<std::string> targets;
      for (const std::string& t : ce.target_types)
        if (!t.empty()) targets.push_back(t);
      if (targets.empty()) continue;
      json edge = json::object();
      edge["csv"] = paths.connection_files.at(conn).at(type);
      edge["source_fk"] = "source_id";
      if (targets.size() == 1) {
        edge["target"] = targets.front();
      } else {
        edge["target"] = targets;
        edge["target_type_column"] = "target_type";
      }
      edge["target_fk"] = "target_id";
      if (!ce.properties.empty()) edge["properties"] = ce.properties;
      // The id columns read as the ids of the types they name, the properties as written.
      json types = json::object();
      for (const auto& [name, kind] : ce.property_types) types[name] = kind;
      if (const std::string* kind = id_kind(type)) types["source_id"] = *kind;
      const std::string* target_kind = id_kind(targets.front());
      for (const std::string& t : targets) {
        const std::string* k = id_kind(t);
        if (k == nullptr || target_kind == nullptr || *k != *target_kind) target_kind = nullptr;
      }
      if (target_kind) types["target_id"] = *target_kind;
      if (!types.empty()) edge["property_types"] = std::move(types);
      junctions[conn] = std::move(edge);
    }
    if (!junctions.empty()) node["connections"] = json{{"junction_edges", std::move(junctions)}};
    doc["nodes"][type] = std::move(node);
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

// The kind of the ids of one type's nodes (the written ones and the stubs its relationship rows
// name): "int" or "string" when all are of it, an empty text when there are none, nothing when
// they are of another kind or of more than one.
std::optional<std::string> ids_kind(
    const GraphBackend& backend, std::string_view type, const std::vector<std::uint32_t>& group,
    const std::vector<std::pair<std::uint32_t, const std::string*>>& stubs) {
  const char* seen = nullptr;
  bool mixed = false;
  auto look = [&](std::uint32_t node) {
    std::optional<NodeView> view = backend.node_view(node);
    if (!view) return;
    const Value id = export_node_id(*view);
    if (id.is_null()) return;
    const char* kind = id.is_int64() || id.is_unique_id() ? "int"
                       : id.is_string()                   ? "string"
                                                          : "other";
    if (seen == nullptr) seen = kind;
    else if (std::string_view(seen) != kind) mixed = true;
  };
  for (std::uint32_t node : group) {
    look(node);
    if (mixed) return std::nullopt;
  }
  for (const auto& [node, t] : stubs)
    if (*t == type) look(node);
  if (mixed || (seen != nullptr && std::string_view(seen) == "other")) return std::nullopt;
  return std::string(seen == nullptr ? "" : seen);
}

// The columns of one file, by property key: found in a first pass over the rows, then ordered
// by name for the header.
class FileColumns {
 public:
  explicit FileColumns(const StringInterner& interner) : interner_(interner) {}

  // Notes one property; false when it is not a column (a key without a name, or a node's own
  // id, title, type or stub mark).
  void add(InternedKey key, const Value& value, bool node_file) {
    auto [it, inserted] = by_key_.try_emplace(key.value);
    if (inserted) {
      const std::string* name = interner_.find(key);
      if (name == nullptr ||
          (node_file && (*name == "id" || *name == "title" || *name == "type" ||
                         *name == kProvisionalMark))) {
        it->second.skip = true;
      } else {
        it->second.name = *name;
      }
    }
    Column& c = it->second;
    if (c.skip) return;
    c.present = true;
    if (!value.is_null()) c.kind = widen_column_type(c.kind, column_type_name(value));
  }

  // Takes in the columns another pass over other rows found (the kinds widen alike in any
  // order).
  void merge(const FileColumns& other) {
    for (const auto& [k, c] : other.by_key_) {
      auto [it, inserted] = by_key_.try_emplace(k, c);
      if (inserted) continue;
      it->second.present = it->second.present || c.present;
      if (c.kind != nullptr) it->second.kind = widen_column_type(it->second.kind, c.kind);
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
    int position = -1;
    bool skip = false;
    bool present = false;
  };
  const StringInterner& interner_;
  absl::flat_hash_map<std::uint64_t, Column> by_key_;
  std::vector<std::string> names_;
};

// One CSV file streamed through its temporary sibling in pieces of about a mebibyte.
constexpr std::size_t kCsvPiece = 1 << 20;

class CsvFile {
 public:
  explicit CsvFile(std::string target) : file_(DurableFile::open(std::move(target))) {
    text.reserve(kCsvPiece + kCsvPiece / 4);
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
  void commit() {
    if (!text.empty()) file_.append(text);
    text.clear();
    file_.commit();
  }
  std::string text;

 private:
  DurableFile file_;
};

// Writes the cells of one row in header order; `cells` is reused between rows.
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
    if (v != nullptr) cypher::csv_write_field(out, v->to_display_string());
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
      (title.tag() != id.tag() || title.to_display_string() != id.to_display_string()))
    return StubKind::Kept;
  for (const NamedValue& p : view.named_properties(interner))
    if (p.name != kProvisionalMark && !is_reserved_property_name(p.name) && !p.value.is_null())
      return StubKind::Kept;
  return StubKind::Remade;
}

}  // namespace

std::variant<CsvExportReport, std::string> export_csv(const DirGraph& graph,
                                                      const std::string& output_dir,
                                                      ExportNodes selected) {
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
    std::optional<NodeView> view = backend.node_view(i);
    if (!view) continue;
    node_groups[export_type_name(graph, view->record->node_type)].push_back(i);
    if (const StubKind kind = stub_kind(*view, mark, graph.interner); kind != StubKind::None)
      stubs.emplace(i, kind);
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
  // Each relationship type's rows by the type of their source node, in discovery order.
  std::map<std::string, std::map<std::string, std::vector<EdgeRow>>> edge_files;
  std::map<std::string, std::set<std::string>> connection_sources;
  static const std::string kUnresolved;
  for (auto& [type, rows] : edge_groups) {
    auto& by_source = edge_files[type];
    absl::flat_hash_map<std::uint64_t, std::vector<EdgeRow>*> by_key;
    std::vector<EdgeRow>* unresolved = nullptr;
    for (const EdgeRow& row : rows) {
      std::optional<InternedKey> key = backend.node_type_of(row.source);
      std::vector<EdgeRow>*& file =
          key ? by_key.try_emplace(key->value, nullptr).first->second : unresolved;
      if (file == nullptr) file = &by_source[key ? export_type_name(graph, *key) : kUnresolved];
      file->push_back(row);
    }
    std::vector<EdgeRow>().swap(rows);
    for (const auto& [source, _] : by_source) connection_sources[type].insert(source);
  }

  std::vector<std::string> node_types;
  for (const auto& [t, g] : node_groups) node_types.push_back(t);
  static const std::map<std::string, std::string> kNoParents;
  const std::map<std::string, std::string>& parents =
      graph.parent_types ? *graph.parent_types : kNoParents;
  auto allocated = allocate_export_paths(node_types, connection_sources, parents);
  if (std::holds_alternative<std::string>(allocated)) return std::get<std::string>(allocated);
  const ExportPaths& paths = std::get<ExportPaths>(allocated);

  const fs::path root(output_dir);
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

  std::map<std::string, std::map<std::string, std::string>> node_property_types;
  IdKinds id_kinds;
  std::uint64_t total_nodes = 0;
  for (const auto& [type, group] : node_groups) {
    // The columns: every property some node of the group holds, found per run and merged.
    std::vector<FileColumns> found =
        parallel::run_region(group.size(), kNodeRunRows, [&](const parallel::Chunk& c) {
          FileColumns part(graph.interner);
          std::vector<KeyValue> props;
          for (std::size_t k = c.begin; k < c.end; ++k) {
            std::optional<NodeView> view = backend.node_view(group[k]);
            if (!view) continue;
            view->properties(props);
            for (const auto& [key, value] : props) part.add(key, value, true);
          }
          return part;
        });
    FileColumns columns(graph.interner);
    for (const FileColumns& part : found) columns.merge(part);
    const std::vector<std::string>& names = columns.order();
    std::string type_cell;
    cypher::csv_write_field(type_cell, type);
    const std::string& rel = paths.node_files.at(type);
    try {
      CsvFile out((root / rel).string());
      out.text += "id,title";
      for (const std::string& c : names) {
        out.text.push_back(',');
        cypher::csv_write_field(out.text, c);
      }
      out.end_row();
      const std::size_t wave_rows = kNodeRunRows * 2 * parallel::pool_size();
      for (std::size_t wave = 0; wave < group.size(); wave += wave_rows) {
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
                cypher::csv_write_field(run.text, export_node_id(*view).to_display_string());
                run.endpoints.append(run.text, id_start);
                run.endpoints.push_back(',');
                run.endpoints += type_cell;
                run.ends.emplace_back(group[k], run.endpoints.size());
                run.text.push_back(',');
                cypher::csv_write_field(run.text, export_node_title(*view).to_display_string());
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
      return write_failure_text(rel, e);
    }
    node_property_types[type] = columns.types();
    report.log.push_back(fmt::format("  {}: {} nodes, {} properties", rel, group.size(),
                                     names.size()));
    if (std::optional<std::string> kind = ids_kind(backend, type, group, remade_stubs)) {
      if (!kind->empty()) id_kinds[type] = *kind;
    } else {
      report.warnings.push_back(fmt::format(
          "{}: the ids of type '{}' are not all integers or all texts; the reload reads them "
          "by its typing rule (a column of mixed ids as text), so their types may not come back",
          rel, type));
    }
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
    report.nodes[type] = group.size();
    total_nodes += group.size();
    ++report.files_written;
  }

  // The stubs left out of the rows are named by the relationship rows all the same.
  for (const auto& [node, type] : remade_stubs) {
    std::optional<NodeView> view = backend.node_view(node);
    if (!view) continue;
    note_endpoint(node);
    endpoint_start.push_back(endpoint_text.size());
    cypher::csv_write_field(endpoint_text, export_node_id(*view).to_display_string());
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
  ConnectionExports connection_exports;
  std::uint64_t total_edges = 0;
  for (const auto& [type, by_source] : edge_files) {
    for (const auto& [source, rows] : by_source) {
      ConnectionExport ce;
      ce.source_type = source;
      FileColumns columns(graph.interner);
      absl::flat_hash_set<std::uint64_t> target_keys;
      for (const EdgeRow& row : rows) {
        for (const auto& [key, value] : row.record->properties) columns.add(key, value, false);
        std::optional<InternedKey> target = backend.node_type_of(row.target);
        if (!target) ce.target_types.insert(kUnresolved);
        else if (target_keys.insert(target->value).second)
          ce.target_types.insert(export_type_name(graph, *target));
      }
      ce.properties = columns.order();
      ce.property_types = columns.types();
      const std::string& rel = paths.connection_files.at(type).at(source);
      // The reload keeps one relationship of a type per (source, target) pair.
      {
        absl::flat_hash_set<std::uint64_t> pairs;
        pairs.reserve(rows.size());
        std::uint64_t repeated = 0;
        for (const EdgeRow& row : rows)
          if (!pairs.insert((std::uint64_t{row.source} << 32) | row.target).second) ++repeated;
        if (repeated != 0)
          report.warnings.push_back(fmt::format(
              "{}: {} relationship(s) of type '{}' repeat the (source, target) pair of another "
              "one; every row is written, but the reload keeps one relationship per pair, so "
              "they will not come back",
              rel, repeated, type));
      }
      try {
        CsvFile out((root / rel).string());
        out.text += "source_id,source_type,target_id,target_type";
        for (const std::string& c : ce.properties) {
          out.text.push_back(',');
          cypher::csv_write_field(out.text, c);
        }
        out.end_row();
        const std::size_t wave_rows = kEdgeRunRows * 2 * parallel::pool_size();
        for (std::size_t wave = 0; wave < rows.size(); wave += wave_rows) {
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
        return write_failure_text(rel, e);
      }
      report.log.push_back(fmt::format("  {}: {} edges", rel, rows.size()));
      report.connections[type] += rows.size();
      total_edges += rows.size();
      ++report.files_written;
      connection_exports[type].emplace(source, std::move(ce));
    }
  }

  const std::string blueprint = build_reload_blueprint(node_groups, node_property_types, parents,
                                                       connection_exports, paths, id_kinds);
  for (const std::string& w : report.warnings) report.log.push_back("  warning: " + w);
  try {
    write_file_atomic((root / "blueprint.json").string(), blueprint);
  } catch (const EngineError& e) {
    return write_failure_text("blueprint.json", e);
  }
  report.log.push_back("  blueprint.json");
  ++report.files_written;
  report.log.push_back(fmt::format("Done: {} nodes, {} edges, {} files written", total_nodes,
                                   total_edges, report.files_written));
  return report;
}

}  // namespace tovlex
