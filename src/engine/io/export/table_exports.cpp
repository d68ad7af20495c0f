#include "engine/io/export/table_exports.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "engine/datatypes/value_text.h"
#include "engine/formats/json/result_json.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/export/export_losses.h"
#include "engine/io/export/export_scope.h"
#include "engine/languages/cypher/executor/csv_output.h"
#include "engine/languages/cypher/executor/relationship_reads.h"
#include "engine/util/stop_scope.h"

namespace tovlex {

using export_sql_detail::SqlColumnType;
using export_sql_detail::SqlRow;
using export_sql_detail::SqlTableData;

std::pair<std::string, std::string> export_csv_edges(const DirGraph& graph,
                                                     ExportNodes selected,
                                                     std::vector<std::string>* warnings) {
  ExportScope scope(graph, selected);
  std::string nodes;
  std::string edges;
  nodes.reserve(4096);
  edges.reserve(4096);
  nodes += "id,type,title\n";
  edges += "source,target,type\n";
  for (std::uint32_t i : scope.nodes()) {
    stop_point();
    std::optional<NodeView> view = graph.backend.node_view(i);
    if (!view) continue;
    fmt::format_to(std::back_inserter(nodes), "{},", i);
    cypher::csv_write_field(nodes, export_type_name(graph, view->record->node_type));
    nodes.push_back(',');
    cypher::csv_write_field(nodes, format_exact_display_string(export_node_title(*view)));
    nodes.push_back('\n');
  }
  for (std::uint32_t i : scope.nodes()) {
    stop_point();
    scope.edges_of(i, [&](std::uint32_t source, std::uint32_t target, const EdgeData& record) {
      fmt::format_to(std::back_inserter(edges), "{},{},", source, target);
      cypher::csv_write_field(edges, export_type_name(graph, record.connection_type));
      edges.push_back('\n');
    });
  }
  if (warnings != nullptr) {
    // The pair names nodes by their places and carries types and titles only.
    std::uint64_t written_nodes = 0;
    std::uint64_t with_id = 0;
    std::uint64_t with_properties = 0;
    for (std::uint32_t i : scope.nodes()) {
      std::optional<NodeView> view = graph.backend.node_view(i);
      if (!view) continue;
      ++written_nodes;
      if (!export_node_id(*view).is_null()) ++with_id;
      for (const auto& [key, value] : view->properties()) {
        if (value.is_null() || !graph.interner.contains(key)) continue;
        const std::string& name = graph.interner.resolve(key);
        if (name == "id" || name == "title") continue;
        ++with_properties;
        break;
      }
    }
    std::uint64_t edges_with_properties = 0;
    for (std::uint32_t i : scope.nodes())
      scope.edges_of(i, [&](std::uint32_t, std::uint32_t, const EdgeData& record) {
        for (const auto& [key, value] : record.properties)
          if (!value.is_null()) {
            ++edges_with_properties;
            break;
          }
      });
    if (with_id + with_properties + edges_with_properties != 0)
      warnings->push_back(fmt::format(
          "CSV: a node and edge list names each node by its place and carries only node types, "
          "titles and relationship types: of the {} node(s), the ids of {} and the properties "
          "of {} are not written, nor the properties of {} relationship(s); export_csv keeps "
          "them",
          written_nodes, with_id, with_properties, edges_with_properties));
    note_series_and_vectors(graph, scope, "CSV", *warnings, "a CSV node or edge list");
  }
  return {std::move(nodes), std::move(edges)};
}

namespace export_sql_detail {

namespace {

std::string sql_name_fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// `base`, or `base` with the first "_2", "_3", ... suffix whose folded form is still free;
// the name given out is added to `used`.
std::string unique_name(std::string base, std::set<std::string>& used) {
  std::string name = base;
  for (std::size_t n = 2; used.contains(sql_name_fold(name)); ++n) name = fmt::format("{}_{}", base, n);
  used.insert(sql_name_fold(name));
  return name;
}

// A column of one kind of value declares it; a column holding several kinds (ids 1 beside
// 'x', or 1 beside 2.5) declares none, since SQLite turns what it stores in a TEXT column
// into text and what it stores in a REAL one into a float: a column without a declared type
// keeps each value as it is written.
SqlColumnType fold_type(SqlColumnType t, const Value& v) {
  if (v.is_null()) return t;
  SqlColumnType kind = SqlColumnType::Text;
  if (v.is_unique_id() || v.is_int64() || v.is_boolean() || v.is_node_ref()) {
    kind = SqlColumnType::Integer;
  } else if (v.is_float64()) {
    kind = SqlColumnType::Real;
  }
  if (t == SqlColumnType::Unset || t == kind) return kind;
  return SqlColumnType::Mixed;
}

const char* type_name(SqlColumnType t) {
  switch (t) {
    case SqlColumnType::Integer: return " INTEGER";
    case SqlColumnType::Real: return " REAL";
    case SqlColumnType::Mixed: return "";
    default: return " TEXT";
  }
}

// Text holding a control character other than tab, line feed and carriage return goes in as
// a blob cast to text: a NUL inside a quoted literal would end the statement for the reader
// and let the rest of the text run as SQL.
bool needs_blob(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return true;
  return false;
}

std::string string_literal(std::string_view s) {
  std::string out;
  if (needs_blob(s)) {
    out += "CAST(X'";
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    out += "' AS TEXT)";
    return out;
  }
  // A carriage return goes in as char(13) joined to the quoted pieces around it: the sqlite3
  // shell reads a script line by line and drops the carriage return that ends a line, so one
  // written raw before a line feed would be lost on the way in.
  out.reserve(s.size() + 2);
  out.push_back('\'');
  bool piece_open = true;
  for (char c : s) {
    if (c == '\r') {
      out += piece_open ? "'||char(13)" : "||char(13)";
      piece_open = false;
      continue;
    }
    if (!piece_open) {
      out += "||'";
      piece_open = true;
    }
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  if (piece_open) out.push_back('\'');
  return out;
}

}  // namespace

std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string render_literal(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_boolean()) return v.as_bool() ? "1" : "0";
  if (v.is_unique_id()) return std::to_string(v.as_unique_id());
  if (v.is_node_ref()) return std::to_string(v.as_node_ref());
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_float64()) {
    const double d = v.as_float64();
    if (!std::isfinite(d)) return "NULL";
    return format_float_cypher(d);
  }
  if (v.is_string()) return string_literal(v.as_str());
  if (v.is_date_time()) return string_literal(v.to_display_string());
  if (v.is_timestamp()) {
    std::string text = v.to_display_string();
    // "date time": the separator of the stored form is a T.
    if (std::size_t space = text.find(' '); space != std::string::npos) text[space] = 'T';
    return string_literal(text);
  }
  if (v.is_point()) {
    const Point p = v.as_point();
    return string_literal(
        fmt::format("{{\"lat\":{},\"lon\":{}}}", format_float_shortest(p.lat),
                    format_float_shortest(p.lon)));
  }
  if (v.is_duration()) {
    const Duration& d = v.as_duration();
    return string_literal(fmt::format("{{\"months\":{},\"days\":{},\"seconds\":{}}}", d.months,
                                      d.days, d.seconds));
  }
  std::string json;
  json.reserve(128);
  try {
    append_result_json(json, v);
  } catch (...) {
    return string_literal(v.to_display_string());
  }
  return string_literal(json);
}

SqlTableData table_columns(const std::vector<std::string>& fixed, std::vector<SqlRow> rows) {
  SqlTableData data;
  std::set<std::string> used;
  for (const std::string& name : fixed) data.columns.push_back(unique_name(name, used));
  std::set<std::string> names;
  for (const SqlRow& row : rows)
    for (const auto& [name, value] : row.properties) names.insert(name);
  std::map<std::string, std::size_t> position;
  for (const std::string& name : names) {
    position.emplace(name, data.columns.size());
    std::string column = unique_name(name, used);
    if (column != name) {
      // The column whose name this one's matches, case aside.
      const std::string folded = sql_name_fold(name);
      const auto taken = std::find_if(data.columns.begin(), data.columns.end(),
                                      [&](const std::string& c) { return sql_name_fold(c) == folded; });
      data.renamed.push_back(
          SqlRenamedColumn{name, column, taken == data.columns.end() ? name : *taken});
    }
    data.columns.push_back(std::move(column));
  }
  data.types.assign(data.columns.size(), SqlColumnType::Unset);
  data.rows.reserve(rows.size());
  for (SqlRow& row : rows) {
    std::vector<Value> cells(data.columns.size());
    for (std::size_t k = 0; k < row.fixed.size() && k < cells.size(); ++k)
      cells[k] = std::move(row.fixed[k]);
    for (auto& [name, value] : row.properties) cells[position.at(name)] = std::move(value);
    for (std::size_t k = 0; k < cells.size(); ++k) data.types[k] = fold_type(data.types[k], cells[k]);
    data.rows.push_back(std::move(cells));
  }
  return data;
}

namespace {

// The names of the script's tables and indexes, which SQLite reads as one namespace without
// regard to ASCII case: each name given out is the asked one or, when that is taken, the
// first free "_2", "_3", ... of it.
class SqlNames {
 public:
  std::string take(const std::string& base, std::string_view kind) {
    std::string name = base;
    for (std::size_t n = 2; written_.contains(sql_name_fold(name)); ++n)
      name = fmt::format("{}_{}", base, n);
    written_.emplace(sql_name_fold(name), std::pair<std::string, std::string>(kind, name));
    return name;
  }
  // What holds `name` (case aside): "a table 'Person'"; empty when nothing does.
  std::string holder(std::string_view name) const {
    auto it = written_.find(sql_name_fold(name));
    if (it == written_.end()) return {};
    return fmt::format("{} '{}'", it->second.first, it->second.second);
  }
  // Whether `name` is written exactly so.
  bool holds_exactly(std::string_view name) const {
    auto it = written_.find(sql_name_fold(name));
    return it != written_.end() && it->second.second == name;
  }

 private:
  std::map<std::string, std::pair<std::string, std::string>> written_;
};

void write_table(std::string& out, const std::string& table, const SqlTableData& data,
                 const std::vector<std::size_t>& indexed, SqlNames& used_names) {
  const std::string qtable = quote_ident(table);
  out += "CREATE TABLE ";
  out += qtable;
  out += " (\n";
  for (std::size_t k = 0; k < data.columns.size(); ++k) {
    if (k != 0) out += ",\n";
    out += "  ";
    out += quote_ident(data.columns[k]);
    out += type_name(data.types[k]);
  }
  out += "\n);\n";
  std::string prefix = "INSERT INTO " + qtable + " (";
  for (std::size_t k = 0; k < data.columns.size(); ++k) {
    if (k != 0) prefix += ", ";
    prefix += quote_ident(data.columns[k]);
  }
  prefix += ") VALUES (";
  for (const std::vector<Value>& row : data.rows) {
    stop_point();
    out += prefix;
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k != 0) out += ", ";
      out += render_literal(row[k]);
    }
    out += ");\n";
  }
  for (std::size_t k : indexed) {
    // Indexes share one namespace with the tables in SQLite.
    const std::string index =
        used_names.take(fmt::format("idx_{}_{}", table, data.columns[k]), "an index");
    out += fmt::format("CREATE INDEX {} ON {} ({});\n", quote_ident(index), qtable,
                       quote_ident(data.columns[k]));
  }
  out.push_back('\n');
}

}  // namespace

}  // namespace export_sql_detail

namespace {

// The ids are written as the values they are (an integer id stays an integer, so that it
// joins with the id column of its node table); their texts order the rows.
struct SqlEdgeEntry {
  std::string source_type;
  std::string source_id;
  std::string target_type;
  std::string target_id;
  std::map<std::string, Value> properties;
  Value source_value;
  Value target_value;
};

}  // namespace

namespace {

// Counts a cell SQLite gets back as another kind than the graph's.
void note_sql_value(ValueLossTally& tally, bool relationship, const std::string& type,
                    const std::string& property, const Value& v) {
  // A relationship row names its ends by id, and NULL equals nothing: an id written so
  // leaves the node's relationship rows joined to no node.
  constexpr std::string_view kFoundByNoRow =
      "NULL, which equals no id, so no relationship row finds such a node";
  const bool id = !relationship && property == "id";
  if (v.is_null()) {
    if (id) tally.add(relationship, type, property, "null", "NULL", kFoundByNoRow);
  } else if (v.is_boolean()) {
    tally.add(relationship, type, property, "boolean", "1 or 0", "integers");
  } else if (v.is_date_time()) {
    tally.add(relationship, type, property, "date", "text", "texts");
  } else if (v.is_timestamp()) {
    tally.add(relationship, type, property, "date-time", "text", "texts");
  } else if (v.is_float64() && !std::isfinite(v.as_float64())) {
    tally.add(relationship, type, property, "non-finite float", "NULL",
              id ? kFoundByNoRow : std::string_view("NULL"));
  } else if (!(v.is_null() || v.is_int64() || v.is_unique_id() || v.is_node_ref() ||
               v.is_float64() || v.is_string())) {
    // The values go out as the result JSON writes them: each one an object naming its kind
    // ({"List": [{"Int64": 1}]}), not the plain JSON of the value.
    tally.add(relationship, type, property, export_kind_word(v),
              "JSON text in which every value is an object naming its kind", "texts");
    // The JSON text has no NaN or infinity inside a list or map either.
    if (holds_non_finite_float(v))
      tally.add(relationship, type, property, "non-finite float", kNonFiniteInsideHow, "nulls");
  }
}

// Names each property of the table that was written under another column name.
void note_renamed_columns(std::vector<std::string>* warnings, std::string_view holder,
                          std::string_view type, const SqlTableData& data) {
  if (warnings == nullptr) return;
  for (const export_sql_detail::SqlRenamedColumn& r : data.renamed)
    warnings->push_back(fmt::format(
        "SQL script: the property '{}' of {}'{}' is written as column '{}', since SQLite reads "
        "column names without regard to case and the table already has a column '{}'",
        r.property, holder, type, r.column, r.taken));
}

// The table name a node or relationship type is written under (`base` when free, which for a
// relationship type named like a node table is the type with "_edge"), and a warning naming
// it when it is not the type's own name.
// SQLite keeps every name that starts with "sqlite_", in any case, for its own tables and
// refuses a script that creates one.
constexpr std::string_view kSqliteOwnPrefix = "sqlite_";

bool sqlite_own_name(std::string_view name) {
  return export_sql_detail::sql_name_fold(name.substr(0, kSqliteOwnPrefix.size())) ==
         kSqliteOwnPrefix;
}

std::string take_table_name(export_sql_detail::SqlNames& names, std::string_view holder,
                            const std::string& type, const std::string& base,
                            std::vector<std::string>* warnings) {
  if (sqlite_own_name(base)) {
    // Such a type is written under the name with an underscore before it.
    const std::string table = names.take("_" + base, "a table");
    if (warnings != nullptr)
      warnings->push_back(fmt::format(
          "SQL script: the {}type '{}' is written as table '{}', since SQLite keeps the names "
          "that start with '{}' for its own tables",
          holder, type, table, kSqliteOwnPrefix));
    return table;
  }
  const bool exact = names.holds_exactly(type);
  const std::string taken = names.holder(type);
  std::string table = names.take(base, "a table");
  if (warnings != nullptr && table != type)
    warnings->push_back(fmt::format(
        "SQL script: the {}type '{}' is written as table '{}', since {}the script already has {}",
        holder, type, table,
        exact ? "" : "SQLite reads table names without regard to case and ", taken));
  return table;
}

}  // namespace

std::string export_sql(const DirGraph& graph, ExportNodes selected, std::string_view version,
                       std::vector<std::string>* warnings) {
  using namespace export_sql_detail;
  ExportScope scope(graph, selected);
  const GraphBackend& backend = graph.backend;
  std::map<std::string, std::vector<std::pair<std::string, std::uint32_t>>> node_groups;
  for (std::uint32_t i : scope.nodes()) {
    stop_point();
    std::optional<NodeView> view = backend.node_view(i);
    if (!view) continue;
    node_groups[export_type_name(graph, view->record->node_type)].emplace_back(
        export_node_id(*view).to_display_string(), i);
  }
  for (auto& [type, group] : node_groups)
    std::stable_sort(group.begin(), group.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  out.reserve(65536);
  out += fmt::format("-- tovlex {} SQL export\n", version);
  out += "-- Ingest with: sqlite3 target.db < this-file.sql\n";
  out += fmt::format("-- {} node type(s), {} node(s) exported.\n", node_groups.size(),
                     scope.nodes().size());
  out += "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\n\n";

  // SQLite names of tables and indexes ignore ASCII case and share one namespace: Person and
  // person need two different table names.
  SqlNames used_names;
  ValueLossTally losses;
  std::set<std::string> node_tables_folded;
  // One row per label a node holds beside its type: (node_type, node_id, label).
  std::vector<SqlRow> label_rows;
  for (const auto& [type, group] : node_groups) {
    std::vector<SqlRow> rows;
    rows.reserve(group.size());
    for (const auto& [id_text, i] : group) {
      stop_point();
      SqlRow row;
      std::optional<NodeView> view = backend.node_view(i);
      if (view) {
        row.fixed = {export_node_id(*view), export_node_title(*view)};
        for (NamedValue& p : view->named_properties(graph.interner)) {
          if (p.name == "id" || p.name == "title" || cypher::is_provenance_key_name(p.name))
            continue;
          note_sql_value(losses, false, type, p.name, p.value);
          row.properties[p.name] = std::move(p.value);
        }
        note_sql_value(losses, false, type, "id", row.fixed[0]);
        note_sql_value(losses, false, type, "title", row.fixed[1]);
        // The names the type loaded its title and id under are columns of their own too, as a
        // query's properties(n) names them.
        auto alias_column = [&](const FieldAliasMap& aliases, const Value& value) {
          const auto it = aliases.find(type);
          if (it == aliases.end() || value.is_null()) return;
          const std::string& alias = it->second;
          if (alias == "id" || alias == "title" || alias == "type" ||
              row.properties.contains(alias))
            return;
          note_sql_value(losses, false, type, alias, value);
          row.properties[alias] = value;
        };
        alias_column(*graph.title_field_aliases, row.fixed[1]);
        alias_column(*graph.id_field_aliases, row.fixed[0]);
        for (const InternedKey label : graph.secondary_label_keys(i)) {
          SqlRow label_row;
          label_row.fixed = {Value::string(type), row.fixed[0],
                             Value::string(graph.interner.resolve(label))};
          label_rows.push_back(std::move(label_row));
        }
      } else {
        row.fixed = {Value::null(), Value::null()};
      }
      rows.push_back(std::move(row));
    }
    SqlTableData data = table_columns({"id", "title"}, std::move(rows));
    note_renamed_columns(warnings, "type ", type, data);
    const std::string table = take_table_name(used_names, "node ", type, type, warnings);
    node_tables_folded.insert(sql_name_fold(type));
    write_table(out, table, data, {0}, used_names);
  }

  if (!scope.nodes().empty()) {
    std::map<std::string, std::vector<SqlEdgeEntry>> edge_groups;
    for (std::uint32_t i : scope.nodes()) {
    stop_point();
      std::optional<NodeView> view = backend.node_view(i);
      if (!view) continue;
      const std::string& source_type = export_type_name(graph, view->record->node_type);
      const Value source_value = export_node_id(*view);
      const std::string source_id = source_value.to_display_string();
      scope.edges_of(i, [&](std::uint32_t, std::uint32_t target, const EdgeData& record) {
        std::optional<NodeView> tview = backend.node_view(target);
        if (!tview) return;
        Value target_value = export_node_id(*tview);
        SqlEdgeEntry entry{source_type,  source_id,    export_type_name(graph, tview->record->node_type),
                           target_value.to_display_string(), {}, source_value,
                           std::move(target_value)};
        for (const auto& [key, value] : record.properties) {
          const std::string& name = graph.interner.resolve(key);
          if (cypher::is_provenance_key_name(name)) continue;
          note_sql_value(losses, true, export_type_name(graph, record.connection_type), name,
                         value);
          entry.properties[name] = value;
        }
        edge_groups[export_type_name(graph, record.connection_type)].push_back(std::move(entry));
      });
    }
    for (auto& [type, group] : edge_groups) {
      std::stable_sort(group.begin(), group.end(), [](const SqlEdgeEntry& a, const SqlEdgeEntry& b) {
        return std::tie(a.source_id, a.target_id, a.source_type, a.target_type) <
               std::tie(b.source_id, b.target_id, b.source_type, b.target_type);
      });
      std::vector<SqlRow> rows;
      rows.reserve(group.size());
      for (SqlEdgeEntry& e : group) {
        stop_point();
        SqlRow row;
        row.fixed = {Value::string(e.source_type), std::move(e.source_value),
                     Value::string(e.target_type), std::move(e.target_value)};
        row.properties = std::move(e.properties);
        rows.push_back(std::move(row));
      }
      SqlTableData data =
          table_columns({"source_type", "source_id", "target_type", "target_id"}, std::move(rows));
      note_renamed_columns(warnings, "relationship type ", type, data);
      std::string base = type;
      if (node_tables_folded.contains(sql_name_fold(type))) base += "_edge";
      const std::string table =
          take_table_name(used_names, "relationship ", type, base, warnings);
      write_table(out, table, data, {1, 3}, used_names);
    }
  }
  if (!label_rows.empty()) {
    // A node's labels beside its type: a table has one type, so they get a table of their own.
    const std::string table = used_names.take("node_labels", "a table");
    if (warnings != nullptr && table != "node_labels")
      warnings->push_back(fmt::format(
          "SQL script: the labels nodes hold beside their types are written as table '{}', "
          "since the script already has {}",
          table, used_names.holder("node_labels")));
    write_table(out, table, table_columns({"node_type", "node_id", "label"}, std::move(label_rows)),
                {1}, used_names);
  }
  out += "COMMIT;\n";
  if (warnings != nullptr) {
    losses.warnings("SQL script", "", *warnings);
    note_series_and_vectors(graph, scope, "SQL script", *warnings);
  }
  return out;
}

}  // namespace tovlex
