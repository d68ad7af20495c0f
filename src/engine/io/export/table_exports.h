// The tabular exports: a node list and an edge list as two CSV texts, and an SQL script that
// loads the graph into plain SQLite tables.
//
//   export_csv_edges  "id,type,title" per node and "source,target,type" per relationship
//                     between exported nodes, nodes named by their storage index
//   export_sql        one table per node type and per relationship type, CREATE TABLE and one
//                     INSERT per row inside one transaction, with an index on the key columns
//
// Both cover the whole graph or the given node list (see ExportScope), change nothing in the
// graph and never fail.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/io/export/graph_exports.h"

namespace tovlex {

class DirGraph;

// (node text, edge text). The time series and vector stores of the exported nodes, which
// neither list holds, are named in `warnings` (optional).
std::pair<std::string, std::string> export_csv_edges(const DirGraph& graph, ExportNodes selected,
                                                     std::vector<std::string>* warnings = nullptr);

// `version` is written into the first comment line. A property whose column takes another
// name (see table_columns) is named in `warnings` (optional), one line each.
std::string export_sql(const DirGraph& graph, ExportNodes selected, std::string_view version,
                       std::vector<std::string>* warnings = nullptr);

namespace export_sql_detail {

// Mixed: values of more than one kind, a column declared without a type.
enum class SqlColumnType : std::uint8_t { Unset = 0, Integer = 1, Real = 2, Text = 3, Mixed = 4 };

struct SqlRow {
  std::vector<Value> fixed;
  std::map<std::string, Value> properties;
};

// A property written under another column name: its name, its column's, and the name of the
// column that had its name first (case aside).
struct SqlRenamedColumn {
  std::string property;
  std::string column;
  std::string taken;
};

struct SqlTableData {
  std::vector<std::string> columns;
  std::vector<SqlRenamedColumn> renamed;
  std::vector<SqlColumnType> types;
  std::vector<std::vector<Value>> rows;
};

// Fixed columns first, then the property names in byte order. SQLite compares column names
// ignoring ASCII case, so a property whose name folds to an earlier column's gets a "_2",
// "_3", ... suffix instead of a second column of the same name.
SqlTableData table_columns(const std::vector<std::string>& fixed, std::vector<SqlRow> rows);
std::string quote_ident(std::string_view name);
std::string render_literal(const Value& v);

}  // namespace export_sql_detail

}  // namespace tovlex
