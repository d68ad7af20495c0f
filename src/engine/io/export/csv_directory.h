// The CSV directory export: one CSV file per node type under nodes/ (child types inside their
// parent type's sub-directory; a type whose ids, or titles, are of several kinds, such as
// integers and texts, has one file per kind), one per relationship type under connections/ (split by source
// type and, where ids of several kinds meet, by the kinds of the endpoint ids), and a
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
  // Node type -> the files of its further parts, in order (a type whose ids are of several
  // kinds is written as one file per kind of id; its first kind goes to its own file).
  std::map<std::string, std::vector<std::string>> node_part_files;
  // Connection type -> source node type -> its file. A type whose relationships all start at
  // nodes of one type has one file directly under connections/; a type that starts at several
  // gets a directory there with one file per source type, since a reloaded junction table
  // belongs to one source type.
  std::map<std::string, std::map<std::string, std::string>> connection_files;
  // Connection type -> source node type -> the files of its further parts (rows split by the
  // kinds of their endpoint ids), in order, beside its own file.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> connection_part_files;
  std::set<std::string> node_dirs;
  std::set<std::string> connection_dirs;
};

// A type name is used whole as a file name when it is portable and no other entry of the same
// directory has the same name ignoring ASCII case; otherwise it gets export_{n}(.csv). A further
// part of a type's file is named "<name>.<label>.csv" when that is portable and taken by no
// other entry, else export_{n}.csv after every other name is given, so that it never changes
// another entry's name.
bool is_portable_file_name(std::string_view name);
// `connection_sources`: connection type -> the source node types of its relationships;
// `node_parts` / `connection_parts`: the labels of the further parts of a node type's file /
// of a connection type's file for one source type.
std::variant<ExportPaths, std::string> allocate_export_paths(
    const std::vector<std::string>& node_types,
    const std::map<std::string, std::set<std::string>>& connection_sources,
    const std::map<std::string, std::string>& parent_types,
    const std::map<std::string, std::vector<std::string>>& node_parts = {},
    const std::map<std::string, std::map<std::string, std::vector<std::string>>>&
        connection_parts = {});

// The field as it goes into a CSV line (the same quoting as query results).
std::string csv_field(std::string_view text);
// "int", "float", "bool", "date" or "string".
const char* column_type_name(const Value& v);

// One file of a node type: its path and the kinds its ids and its titles are declared in
// ("int", "float", "bool", "date", "datetime" or "string"; empty: not declared, the reload
// reads them by its typing rule).
struct NodeFileExport {
  std::string path;
  std::string id_kind;
  std::string title_kind;
};

// What was written of one node type. Its ids are declared as the value they are ("007" stays
// text, 2.0 a float): a type whose ids are of one kind has one file; one whose ids are of
// several has one file per kind. Ids of a kind no column declares (lists, maps, points, ...)
// are written and declared as their text. Titles come back as they are alike: a type whose
// titles are of several kinds has one file per kind of title (and of id), and a file's titles
// are declared in their kind where the reload would read their texts as another (the text
// "7" as a number, a date as a text); titles of other kinds come back as their text.
struct NodeTypeExport {
  std::vector<NodeFileExport> files;
  // The names of the id and title columns: the type's own id and title fields, which the
  // reload's `pk` and `title` name again.
  std::string id_column = "id";
  std::string title_column = "title";
  std::map<std::string, std::string> property_types;
  // The secondary labels every node of the type holds, given back to each by the reload.
  std::vector<std::string> labels;
};

// One file of the relationships of one connection type that start at nodes of one source type.
struct ConnectionExport {
  std::string path;
  std::string source_type;
  // The node types of their targets; with more than one, the reload reads each row's target
  // type from its target_type column.
  std::set<std::string> target_types;
  // The property columns, in header order, and their declared kinds. A property named like
  // one of the file's own columns (source_id, source_type, target_id, target_type) has a
  // column of another name ("source_type_2"); `renames` maps such a column back to the
  // property's name where the reload can (column -> property).
  std::vector<std::string> properties;
  std::map<std::string, std::string> property_types;
  std::map<std::string, std::string> renames;
  // The kinds the source_id and target_id columns are declared in (empty: not declared). The
  // rows of one file name endpoints whose ids are of one kind each side.
  std::string source_id_kind;
  std::string target_id_kind;
};

// Connection type -> source node type -> its files (one, or one per pair of endpoint id kinds).
using ConnectionExports =
    std::map<std::string, std::map<std::string, std::vector<ConnectionExport>>>;

// A node type with several files, or with several files of one connection type's rows, gets one
// blueprint entry per file: the first at the top, each further one a `sub_nodes` entry of the
// same type name inside the one before (a same-name sub-node adds rows to its type), holding a
// further node file and/or further junction tables; an entry past the node files has no `csv`
// and carries junction tables only.
std::string build_reload_blueprint(const std::map<std::string, NodeTypeExport>& node_types,
                                   const std::map<std::string, std::string>& parent_types,
                                   const ConnectionExports& connection_exports);

struct CsvExportReport {
  std::string output_dir;
  std::vector<std::string> log;
  // What the reload will not bring back as it is (also lines of the log).
  std::vector<std::string> warnings;
  std::map<std::string, std::uint64_t> nodes;
  std::map<std::string, std::uint64_t> connections;
  std::uint64_t files_written = 0;
};

// The report, or the message of the first failure (files written before it stay; no blueprint
// is written then). Changes nothing in the graph.
//
// A provisional stub node (one marked "_provisional" true, made for the missing endpoint of a
// relationship) is not a row of its type's file: the reload makes it again, as a stub, from
// the relationship rows that name it. A stub that the rows cannot make again (one without an
// exported relationship, or one holding a title or properties of its own) is written as an
// ordinary node, and the report's log says how many were. The mark itself is never a column.
//
// `beside_other_files`: files of the folder the set does not name stay as they are (a Python
// export into a folder of the user's); without it only a new or empty folder, or one an earlier
// export wrote, is written (the shell's .dump).
std::variant<CsvExportReport, std::string> export_csv(const DirGraph& graph,
                                                      const std::string& output_dir,
                                                      ExportNodes selected,
                                                      bool beside_other_files = true);

}  // namespace tovlex
