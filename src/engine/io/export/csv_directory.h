// The CSV directory export: one CSV file per node type under nodes/ (child types inside their
// parent type's sub-directory), one per relationship type under connections/, and a
// blueprint.json that tells the blueprint loader how to build the graph from those files again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/io/export/graph_exports.h"

namespace tovlex {

class DirGraph;

// Relative, "/"-separated paths of one export, decided before anything is written.
struct ExportPaths {
  std::map<std::string, std::string> node_files;
  std::map<std::string, std::string> connection_files;
  std::set<std::string> node_dirs;
};

// A type name is used whole as a file name when it is portable and no other entry of the same
// directory has the same name ignoring ASCII case; otherwise it gets export_{n}(.csv).
bool is_portable_file_name(std::string_view name);
std::variant<ExportPaths, std::string> allocate_export_paths(
    const std::vector<std::string>& node_types, const std::vector<std::string>& connection_types,
    const std::map<std::string, std::string>& parent_types);

// The field as it goes into a CSV line (the same quoting as query results).
std::string csv_field(std::string_view text);
// "int", "float", "bool", "date" or "string".
const char* column_type_name(const Value& v);

struct ConnectionExport {
  std::string source_type;
  std::string target_type;
  std::vector<std::string> properties;
  std::map<std::string, std::string> property_types;
};

std::string build_reload_blueprint(
    const std::map<std::string, std::vector<std::uint32_t>>& node_groups,
    const std::map<std::string, std::map<std::string, std::string>>& node_property_types,
    const std::map<std::string, std::string>& parent_types,
    const std::map<std::string, ConnectionExport>& connection_exports, const ExportPaths& paths);

struct CsvExportReport {
  std::string output_dir;
  std::vector<std::string> log;
  std::map<std::string, std::uint64_t> nodes;
  std::map<std::string, std::uint64_t> connections;
  std::uint64_t files_written = 0;
};

// The report, or the message of the first failure (files written before it stay; no blueprint
// is written then). Changes nothing in the graph.
std::variant<CsvExportReport, std::string> export_csv(const DirGraph& graph,
                                                      const std::string& output_dir,
                                                      ExportNodes selected);

}  // namespace tovlex
