// Attaching the time series of a prepared specification once its nodes are in the graph.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/blueprint/build/column_typing.h"
#include "engine/blueprint/build/nodes.h"
#include "engine/blueprint/build/table_ops.h"
#include "engine/blueprint/timeseries.h"
#include "engine/blueprint/typing/cell_parse.h"
#include "engine/datatypes/date_parse.h"
#include "engine/datatypes/text_numbers.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::blueprint::nodes {

namespace {

// A decimal integer (optional sign, digits only); `narrow` refuses what a signed 32-bit
// integer cannot hold.
std::optional<std::int64_t> signed_decimal(std::string_view t, bool narrow) {
  // 3000000000 is refused when `narrow` is set and returned otherwise.
  std::optional<std::int64_t> v = coltype::plain_integer(t);
  if (v && narrow && (*v < INT32_MIN || *v > INT32_MAX)) return std::nullopt;
  return v;
}

// Rows whose time cannot be told: counted and named in one warning instead of being dated on
// a day that never occurred.
struct UntimedRows {
  std::uint64_t count = 0;
  std::uint64_t first_row = 0;
  // Callers go through the rows in ascending order, so the row kept from the first call is the
  // topmost one.
  void note(std::uint64_t row) {
    if (count++ == 0) first_row = row;
  }
};

using RowDates = std::vector<std::optional<Date>>;

// Returns one entry per row, empty where the row is untimed, so that dates[r] belongs to row r. A
// missing time or an unreadable year costs only that row; a malformed date text or an impossible
// date returns a message and ends the attaching.
std::variant<RowDates, std::string> row_dates(const RowTable& t, const SeriesPlan& plan,
                                              UntimedRows& untimed) {
  auto positions = timeseries::time_column_positions(plan.time_columns, t.columns);
  if (auto* message = std::get_if<std::string>(&positions)) return std::move(*message);
  const std::vector<std::size_t>& cols = std::get<std::vector<std::size_t>>(positions);
  RowDates dates(t.row_count());
  for (std::size_t r = 0; r < t.row_count(); ++r) {
    if (t.is_missing(r, cols[0])) {
      untimed.note(table_ops::row_number_at(t, r));
      continue;
    }
    // Without parts the first time column holds the whole date; otherwise the columns are year,
    // month and day, the last two optional.
    if (!plan.parts) {
      cypher::DateParseResult parsed = cypher::parse_date_string(t.cell(r, cols[0]));
      if (!parsed) return parsed.error();
      dates[r] = parsed.date().date;
      continue;
    }
    // Read as a narrow integer so that the cast to a 32-bit year below cannot change it.
    std::optional<std::int64_t> year = signed_decimal(typing::trim_cell(t.cell(r, cols[0])), true);
    if (!year) {
      untimed.note(table_ops::row_number_at(t, r));
      continue;
    }
    std::int64_t month = 1;
    std::int64_t day = 1;
    // A part of 0 is raised to 1, the same value an absent column gives: 2021 alone, or 2021 with
    // month 0, is dated 2021-01-01.
    if (cols.size() >= 2) month = std::max<std::uint32_t>(timeseries::part_value(t, cols[1], r), 1);
    if (cols.size() >= 3) day = std::max<std::uint32_t>(timeseries::part_value(t, cols[2], r), 1);
    std::optional<Date> date;
    // Checked before the date is made: 2021, 2, 30 leaves `date` empty and gives "Invalid date:
    // 2021-2-30".
    if (cypher::date_is_valid(*year, month, day))
      date = Date::from_civil(static_cast<std::int32_t>(*year), static_cast<unsigned>(month),
                              static_cast<unsigned>(day));
    if (!date) return fmt::format("Invalid date: {}-{}-{}", *year, month, day);
    dates[r] = *date;
  }
  return dates;
}

// Channels carry their renamed names, so the source column is found by going through the renames
// backwards; if the table lacks it, a column with the channel's own name is tried.
std::vector<double> channel_values(const RowTable& t, const SeriesPlan& plan,
                                   const std::string& channel) {
  std::string source = channel;
  for (const auto& [column, renamed] : plan.renames)
    if (renamed == channel) source = column;
  std::optional<std::size_t> col = t.column_index(source);
  if (!col) col = t.column_index(channel);
  // One value per row, NaN where the cell is missing or not a number, keeps the values in step
  // with the dates. A channel without a column is NaN throughout.
  std::vector<double> out(t.row_count(), std::nan(""));
  if (!col) return out;
  for (std::size_t r = 0; r < t.row_count(); ++r) {
    if (t.is_missing(r, *col)) continue;
    if (std::optional<double> v = typing::parse_float_text(typing::trim_cell(t.cell(r, *col))))
      out[r] = *v;
  }
  return out;
}

// Id text -> the id its node was keyed by (the typed cell of the node row of that text).
absl::flat_hash_map<std::string, Value> typed_ids(const Prepared& p) {
  absl::flat_hash_map<std::string, Value> out;
  if (!p.node_rows) return out;
  std::optional<std::size_t> text_col = p.node_rows->column_index(p.id_column);
  std::optional<std::size_t> frame_col = p.frame.column_position(p.id_column);
  if (!text_col || !frame_col) return out;
  const FrameColumn& ids = p.frame.columns()[*frame_col];
  for (std::size_t r = 0; r < p.node_rows->row_count(); ++r) {
    if (p.node_rows->is_missing(r, *text_col)) continue;
    if (std::optional<Value> v = DataFrame::value_at(ids, r))
      out.try_emplace(std::string(p.node_rows->cell(r, *text_col)), std::move(*v));
  }
  return out;
}

// Tries the typed id first, then the text itself, then the text as an integer. For "42" without a
// typed entry, a node keyed by the string '42' is preferred to one keyed by the number 42.
std::optional<std::uint32_t> find_node(const DirGraph& graph, const std::string& type,
                                       const std::string& text,
                                       const absl::flat_hash_map<std::string, Value>& typed) {
  if (auto it = typed.find(text); it != typed.end())
    if (auto node = graph.lookup_by_id(type, it->second)) return node;
  if (auto node = graph.lookup_by_id(type, Value::string(text))) return node;
  if (std::optional<std::int64_t> v = signed_decimal(text, false))
    return graph.lookup_by_id(type, Value::int64(*v));
  return std::nullopt;
}

// Adds to what the type already has: channels oil, gas merged with gas, water give oil, gas,
// water. A unit given again replaces the old one, and the resolution is always the plan's.
void merge_config(DirGraph& graph, const std::string& type, const SeriesPlan& plan) {
  TimeseriesConfig config;
  if (auto it = graph.timeseries_configs.find(type); it != graph.timeseries_configs.end())
    config = it->second;
  for (const std::string& channel : plan.channels)
    if (std::find(config.channels.begin(), config.channels.end(), channel) == config.channels.end())
      config.channels.push_back(channel);
  for (const auto& [channel, unit] : plan.units) config.units[channel] = unit;
  config.resolution = plan.resolution;
  graph.set_timeseries_config(type, std::move(config));
}

}  // namespace

// Needs `series` and `series_table` to be set and the nodes to be in the graph already. Each
// failure returns before the first series is set, so a returned message means that no series or
// configuration was changed here.
std::optional<std::string> attach_timeseries(DirGraph& graph, const Prepared& p,
                                             BuildReport& report) {
  const RowTable& t = *p.series_table;
  const SeriesPlan& plan = *p.series;
  UntimedRows untimed;
  auto dated = row_dates(t, plan, untimed);
  if (auto* message = std::get_if<std::string>(&dated)) return std::move(*message);
  const RowDates& dates = std::get<RowDates>(dated);
  std::vector<std::vector<double>> values;
  values.reserve(plan.channels.size());
  for (const std::string& channel : plan.channels) values.push_back(channel_values(t, plan, channel));
  std::optional<std::size_t> id_col = t.column_index(p.id_column);
  if (!id_col) return fmt::format("timeseries pk column '{}' not in CSV", p.id_column);

  // The vector keeps ids in order of first appearance, which makes the first unmatched id reported
  // below predictable; the map only finds an id's place in it. Both hold views into the cells of
  // `t`.
  std::vector<std::pair<std::string_view, std::vector<std::size_t>>> groups;
  absl::flat_hash_map<std::string_view, std::size_t, std::hash<std::string_view>> group_of;
  for (std::size_t r = 0; r < t.row_count(); ++r) {
    if (t.is_missing(r, *id_col) || !dates[r]) continue;
    // Ids A, B, A give A the rows 0 and 2 and B the row 1.
    auto [it, added] = group_of.try_emplace(t.cell(r, *id_col), groups.size());
    if (added) groups.emplace_back(t.cell(r, *id_col), std::vector<std::size_t>{});
    groups[it->second].second.push_back(r);
  }

  const auto typed = typed_ids(p);
  std::uint64_t unmatched = 0;
  std::string first_unmatched;
  for (auto& [id, rows] : groups) {
    std::optional<std::uint32_t> node = find_node(graph, p.type_name, std::string(id), typed);
    if (!node) {
      // Counts ids, not rows: an id with twelve rows and no node adds one.
      if (unmatched++ == 0) first_unmatched = id;
      continue;
    }
    // Rows of the same date all stay in the series, and the stable sort keeps them in table order.
    std::stable_sort(rows.begin(), rows.end(),
                     [&](std::size_t a, std::size_t b) { return *dates[a] < *dates[b]; });
    TimeSeries series;
    series.dates.reserve(rows.size());
    for (std::size_t r : rows) series.dates.push_back(*dates[r]);
    for (std::size_t c = 0; c < plan.channels.size(); ++c) {
      std::vector<double> v;
      v.reserve(rows.size());
      // Picked in the same sorted row order as the dates, so entry i of every channel belongs to
      // entry i of series.dates.
      for (std::size_t r : rows) v.push_back(values[c][r]);
      series.channels[plan.channels[c]] = std::move(v);
    }
    graph.set_node_timeseries(*node, std::move(series));
  }
  // Runs even when no id found its node, so the type's channels are declared all the same.
  merge_config(graph, p.type_name, plan);

  if (untimed.count != 0)
    report.warnings.push_back(fmt::format(
        "node '{}': {} timeseries row(s) have no readable time in '{}' and were left out of the "
        "series (first at row {}).",
        p.type_name, untimed.count, plan.time_columns[0], untimed.first_row));
  if (unmatched != 0)
    report.warnings.push_back(fmt::format(
        "node '{}': timeseries rows of {} id(s) match no node and were left out (first id '{}').",
        p.type_name, unmatched, first_unmatched));
  return std::nullopt;
}

}  // namespace tovlex::blueprint::nodes
