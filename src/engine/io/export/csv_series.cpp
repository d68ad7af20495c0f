/*
 * Writes one table of time series points per node type and builds the blueprint entries that
 * declare those tables. Control runs in three steps: the nodes with series are picked from the
 * exported groups, their tables are staged and committed into the export set while entries are
 * collected, and the entries are then inserted into the finished blueprint text. Column names
 * chosen while a table is written go into its entry too, so the header row and the declaration
 * have to stay in step.
 */
#include "engine/io/export/csv_series.h"

#include <algorithm>
#include <cmath>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/export/export_scope.h"
#include "engine/io/export/export_set.h"
#include "engine/languages/cypher/executor/csv_output.h"
#include "engine/util/stop_scope.h"

namespace tovlex {

namespace {

// A column name none of `taken` holds: `base`, else base_2, base_3, ...
std::string free_name(const std::string& base, const std::set<std::string>& taken) {
  // With "date" as a channel name the time column becomes "date_2", and "date_3" if that is taken
  // as well. The loop ends because `taken` is finite.
  if (!taken.contains(base)) return base;
  for (int n = 2;; ++n) {
    std::string name = fmt::format("{}_{}", base, n);
    if (!taken.contains(name)) return name;
  }
}

void field(std::string& out, std::string_view text) { cypher::csv_write_field(out, text); }

}  // namespace

// A type appears in the result only when at least one of its nodes has a date, so
// write_series_tables stages no table for a type without points to write.
std::map<std::string, std::vector<std::uint32_t>> series_nodes_of(
    const DirGraph& graph, const std::map<std::string, std::vector<std::uint32_t>>& groups) {
  std::map<std::string, std::vector<std::uint32_t>> out;
  if (graph.node_timeseries.empty()) return out;
  for (const auto& [type, nodes] : groups) {
    for (std::uint32_t node : nodes) {
      auto it = graph.node_timeseries.find(node);
      if (it != graph.node_timeseries.end() && !it->second.dates.empty()) out[type].push_back(node);
    }
  }
  for (auto& [type, nodes] : out) std::sort(nodes.begin(), nodes.end());
  return out;
}

CsvSeriesExport write_series_tables(const DirGraph& graph,
                                    const std::map<std::string, std::vector<std::uint32_t>>& series,
                                    const std::map<std::string, NodeTypeExport>& node_exports,
                                    ExportSet& set) {
  CsvSeriesExport out;
  for (const auto& [type, nodes] : series) {
    auto exported = node_exports.find(type);
    // A table has one id column with one declared kind, which fits only a type whose ids all went
    // to a single node file.
    if (exported == node_exports.end() || exported->second.files.size() != 1) continue;
    const NodeFileExport& file = exported->second.files.front();
    // The channels in the type's order, then any a node holds beyond them.
    std::vector<std::string> channels;
    // `seen` drops repeats while `channels` keeps the order, which fixes the column order of the
    // header and of every row.
    std::set<std::string> seen;
    const auto config = graph.timeseries_configs.find(type);
    if (config != graph.timeseries_configs.end())
      for (const std::string& c : config->second.channels)
        if (seen.insert(c).second) channels.push_back(c);
    for (std::uint32_t node : nodes)
      for (const auto& [c, _values] : graph.node_timeseries.at(node).channels)
        if (seen.insert(c).second) channels.push_back(c);
    // The id and time columns give way to the channels, since a channel's column must keep the
    // channel's own name.
    std::set<std::string> taken(channels.begin(), channels.end());
    const std::string id_column = free_name("id", taken);
    taken.insert(id_column);
    const std::string time_column = free_name("date", taken);

    // nodes/<name> -> series/<name>
    const std::string name = file.path.substr(file.path.find('/') + 1);
    const std::string rel = "series/" + name;
    DurableFile staged = set.stage(rel);
    std::string text;
    field(text, id_column);
    text.push_back(',');
    field(text, time_column);
    for (const std::string& c : channels) {
      text.push_back(',');
      field(text, c);
    }
    text.push_back('\n');
    std::uint64_t points = 0;
    for (std::uint32_t node : nodes) {
      // Checked once per node, so a stop request takes effect between nodes and not inside one
      // node's rows.
      stop_point();
      std::optional<NodeView> view = graph.backend.node_view(node);
      if (!view) continue;
      std::string id;
      // The id is formatted and escaped once per node, then repeated on each of its rows.
      field(id, format_exact_display_string(export_node_id(*view)));
      const auto& s = graph.node_timeseries.at(node);
      for (std::size_t i = 0; i < s.dates.size(); ++i) {
        text += id;
        text.push_back(',');
        text += Value::date_time(s.dates[i]).to_display_string();
        for (const std::string& c : channels) {
          text.push_back(',');
          auto values = s.channels.find(c);
          // The comma is already written, so skipping here leaves an empty cell and the row keeps
          // its width. This covers a node without the channel and a channel shorter than the
          // dates; a NaN ends up as an empty cell too.
          if (values == s.channels.end() || i >= values->second.size()) continue;
          const double v = values->second[i];
          if (!std::isnan(v)) text += fmt::format("{}", v);
        }
        text.push_back('\n');
        ++points;
      }
      // Passes the text on in pieces of about 1 MiB. The size is checked after a whole node, so
      // one long series can take the buffer past that limit.
      if (text.size() >= (1u << 20)) {
        staged.append(text);
        text.clear();
      }
    }
    // Writes what is left since the last flush, the header included if none happened; it has to
    // come before the commit.
    staged.append(text);
    staged.commit();

    nlohmann::json ts = nlohmann::json::object();
    ts["time_key"] = time_column;
    nlohmann::json channel_columns = nlohmann::json::object();
    for (const std::string& c : channels) channel_columns[c] = c;
    ts["channels"] = std::move(channel_columns);
    if (config != graph.timeseries_configs.end()) {
      const std::string& resolution = config->second.resolution;
      if (resolution == "year" || resolution == "month" || resolution == "day")
        ts["resolution"] = resolution;
      if (!config->second.units.empty()) {
        nlohmann::json units = nlohmann::json::object();
        for (const auto& [c, u] : config->second.units) units[c] = u;
        ts["units"] = std::move(units);
      }
    }
    // A type without a configuration, or with a resolution other than the three above, is declared
    // by day.
    if (!ts.contains("resolution")) ts["resolution"] = "day";
    nlohmann::json entry = nlohmann::json::object();
    entry["csv"] = rel;
    entry["pk"] = id_column;
    nlohmann::json types = nlohmann::json::object();
    // The id's kind is declared only when the node file has one.
    if (!file.id_kind.empty()) types[id_column] = file.id_kind;
    if (!types.empty()) entry["properties"] = std::move(types);
    entry["timeseries"] = std::move(ts);
    out.entries.emplace(type, std::move(entry));
    out.types.insert(type);
    ++out.files_written;
    out.log.push_back(fmt::format("  {}: {} points of {} nodes", rel, points, nodes.size()));
  }
  return out;
}

// Without entries the text is returned untouched; otherwise it is parsed and written anew with an
// indent of 2.
std::string add_series_entries(const std::string& blueprint, const CsvSeriesExport& series) {
  if (series.entries.empty()) return blueprint;
  nlohmann::json doc = nlohmann::json::parse(blueprint);
  for (const auto& [type, entry] : series.entries) {
    nlohmann::json* at = &doc["nodes"][type];
    // Goes down through sub-nodes of the type's own name to the last one. If nodes.P.sub_nodes.P
    // exists already, the entry lands one level below it; assigning at the first level would
    // overwrite that sub-node.
    while (at->contains("sub_nodes") && (*at)["sub_nodes"].contains(type))
      at = &(*at)["sub_nodes"][type];
    (*at)["sub_nodes"][type] = entry;
  }
  // Invalid UTF-8 is replaced on writing, where the default handler would throw.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tovlex
