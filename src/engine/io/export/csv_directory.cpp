#include "engine/io/export/csv_directory.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/export/export_scope.h"
#include "engine/languages/cypher/executor/csv_output.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"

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
    const std::vector<std::string>& node_types, const std::vector<std::string>& connection_types,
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
  for (const std::string& c : connection_types) connections.insert(DirEntry{true, c});
  std::optional<std::map<DirEntry, std::string>> cnames = allocate_names(connections);
  if (!cnames) return std::string(kAllocationFailure);
  for (const auto& [entry, name] : *cnames)
    paths.connection_files[entry.name] = "connections/" + name;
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
    const std::map<std::string, ConnectionExport>& connection_exports, const ExportPaths& paths) {
  using json = nlohmann::json;
  json doc = json::object();
  doc["nodes"] = json::object();
  doc["settings"] = json{{"root", "."}};
  for (const auto& [type, group] : node_groups) {
    json node = json::object();
    node["csv"] = paths.node_files.at(type);
    node["pk"] = "id";
    node["title"] = "title";
    if (auto it = node_property_types.find(type);
        it != node_property_types.end() && !it->second.empty()) {
      json props = json::object();
      for (const auto& [name, kind] : it->second) props[name] = kind;
      node["properties"] = std::move(props);
    }
    if (auto it = parent_types.find(type); it != parent_types.end()) node["parent"] = it->second;
    json junctions = json::object();
    for (const auto& [conn, ce] : connection_exports) {
      if (ce.source_type != type) continue;
      json edge = json::object();
      edge["csv"] = paths.connection_files.at(conn);
      edge["source_fk"] = "source_id";
      edge["target"] = ce.target_type;
      edge["target_fk"] = "target_id";
      if (!ce.properties.empty()) edge["properties"] = ce.properties;
      junctions[conn] = std::move(edge);
    }
    if (!junctions.empty()) node["connections"] = json{{"junction_edges", std::move(junctions)}};
    doc["nodes"][type] = std::move(node);
  }
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

namespace {

struct EdgeRow {
  std::uint32_t source;
  std::uint32_t target;
  std::map<std::string, Value> properties;
};

// The column type over every non-Null value: a column of integers and floats is "float" (read
// back as integers, 2.5 would be cut), any other mix "string".
class ColumnTyper {
 public:
  void add(const std::string& name, const Value& v) {
    if (v.is_null()) return;
    const std::string kind = column_type_name(v);
    auto [it, inserted] = types_.try_emplace(name, kind);
    if (inserted || it->second == kind) return;
    if ((it->second == "int" && kind == "float") || (it->second == "float" && kind == "int"))
      it->second = "float";
    else
      it->second = "string";
  }
  std::map<std::string, std::string> take() { return std::move(types_); }

 private:
  std::map<std::string, std::string> types_;
};

std::string os_error_text(const EngineError& e) { return e.what(); }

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

  std::map<std::string, std::vector<std::uint32_t>> node_groups;
  std::map<std::string, std::vector<EdgeRow>> edge_groups;
  for (std::uint32_t i : scope.nodes()) {
    std::optional<NodeView> view = backend.node_view(i);
    if (!view) continue;
    node_groups[export_type_name(graph, view->record->node_type)].push_back(i);
  }
  for (std::uint32_t i : scope.nodes()) {
    scope.edges_of(i, [&](std::uint32_t source, std::uint32_t target, const EdgeData& record) {
      EdgeRow row{source, target, {}};
      for (const auto& [key, value] : record.properties)
        row.properties[graph.interner.resolve(key)] = value;
      edge_groups[export_type_name(graph, record.connection_type)].push_back(std::move(row));
    });
  }

  std::vector<std::string> node_types;
  for (const auto& [t, g] : node_groups) node_types.push_back(t);
  std::vector<std::string> connection_types;
  for (const auto& [t, g] : edge_groups) connection_types.push_back(t);
  static const std::map<std::string, std::string> kNoParents;
  const std::map<std::string, std::string>& parents =
      graph.parent_types ? *graph.parent_types : kNoParents;
  auto allocated = allocate_export_paths(node_types, connection_types, parents);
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
  for (const std::string& dir : paths.node_dirs) {
    fs::create_directories(root / dir, ec);
    if (ec) return fmt::format("Failed to create sub-node directory: {}", ec.message());
  }

  std::map<std::string, std::map<std::string, std::string>> node_property_types;
  std::uint64_t total_nodes = 0;
  for (const auto& [type, group] : node_groups) {
    std::vector<std::map<std::string, Value>> props(group.size());
    std::vector<Value> ids(group.size());
    std::vector<Value> titles(group.size());
    std::vector<bool> live(group.size(), false);
    std::set<std::string> columns;
    ColumnTyper typer;
    for (std::size_t k = 0; k < group.size(); ++k) {
      std::optional<NodeView> view = backend.node_view(group[k]);
      if (!view) continue;
      live[k] = true;
      ids[k] = export_node_id(*view);
      titles[k] = export_node_title(*view);
      for (NamedValue& p : view->named_properties(graph.interner)) {
        if (p.name == "id" || p.name == "title" || p.name == "type") continue;
        columns.insert(p.name);
        typer.add(p.name, p.value);
        props[k][p.name] = std::move(p.value);
      }
    }
    std::string text;
    text.reserve(4096);
    text += "id,title";
    for (const std::string& c : columns) {
      text.push_back(',');
      cypher::csv_write_field(text, c);
    }
    text.push_back('\n');
    for (std::size_t k = 0; k < group.size(); ++k) {
      if (!live[k]) continue;
      cypher::csv_write_field(text, ids[k].to_display_string());
      text.push_back(',');
      cypher::csv_write_field(text, titles[k].to_display_string());
      for (const std::string& c : columns) {
        text.push_back(',');
        auto it = props[k].find(c);
        if (it != props[k].end()) cypher::csv_write_field(text, it->second.to_display_string());
      }
      text.push_back('\n');
    }
    const std::string& rel = paths.node_files.at(type);
    try {
      write_file_atomic((root / rel).string(), text);
    } catch (const EngineError& e) {
      return fmt::format("Failed to write {}: {}", rel, os_error_text(e));
    }
    node_property_types[type] = typer.take();
    report.log.push_back(fmt::format("  {}: {} nodes, {} properties", rel, group.size(),
                                     columns.size()));
    report.nodes[type] = group.size();
    total_nodes += group.size();
    ++report.files_written;
  }

  auto id_and_type = [&](std::uint32_t node, std::string& out) {
    std::optional<NodeView> view = backend.node_view(node);
    if (view) cypher::csv_write_field(out, export_node_id(*view).to_display_string());
    out.push_back(',');
    if (view) cypher::csv_write_field(out, export_type_name(graph, view->record->node_type));
  };
  auto type_of = [&](std::uint32_t node) -> std::string {
    std::optional<NodeView> view = backend.node_view(node);
    return view ? export_type_name(graph, view->record->node_type) : std::string();
  };
  std::map<std::string, ConnectionExport> connection_exports;
  std::uint64_t total_edges = 0;
  for (const auto& [type, rows] : edge_groups) {
    ConnectionExport ce;
    std::set<std::string> columns;
    ColumnTyper typer;
    for (const EdgeRow& row : rows)
      for (const auto& [name, value] : row.properties) {
        columns.insert(name);
        typer.add(name, value);
      }
    ce.properties.assign(columns.begin(), columns.end());
    ce.property_types = typer.take();
    ce.source_type = type_of(rows.front().source);
    ce.target_type = type_of(rows.front().target);
    std::string text;
    text.reserve(4096);
    text += "source_id,source_type,target_id,target_type";
    for (const std::string& c : ce.properties) {
      text.push_back(',');
      cypher::csv_write_field(text, c);
    }
    text.push_back('\n');
    for (const EdgeRow& row : rows) {
      id_and_type(row.source, text);
      text.push_back(',');
      id_and_type(row.target, text);
      for (const std::string& c : ce.properties) {
        text.push_back(',');
        auto it = row.properties.find(c);
        if (it != row.properties.end())
          cypher::csv_write_field(text, it->second.to_display_string());
      }
      text.push_back('\n');
    }
    const std::string& rel = paths.connection_files.at(type);
    try {
      write_file_atomic((root / rel).string(), text);
    } catch (const EngineError& e) {
      return fmt::format("Failed to write {}: {}", rel, os_error_text(e));
    }
    report.log.push_back(fmt::format("  {}: {} edges", rel, rows.size()));
    report.connections[type] = rows.size();
    total_edges += rows.size();
    ++report.files_written;
    connection_exports.emplace(type, std::move(ce));
  }

  const std::string blueprint = build_reload_blueprint(node_groups, node_property_types, parents,
                                                       connection_exports, paths);
  try {
    write_file_atomic((root / "blueprint.json").string(), blueprint);
  } catch (const EngineError& e) {
    return fmt::format("Failed to write blueprint.json: {}", os_error_text(e));
  }
  report.log.push_back("  blueprint.json");
  ++report.files_written;
  report.log.push_back(fmt::format("Done: {} nodes, {} edges, {} files written", total_nodes,
                                   total_edges, report.files_written));
  return report;
}

}  // namespace tovlex
