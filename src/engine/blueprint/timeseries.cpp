/*
 * Turns a series' time specification into a plan of columns and resolution, and reads table rows
 * by it. check_time_key accepts one date column or a set of parts, and its time_columns have the
 * form time_column_positions takes to find indexes. Failures come back as message strings, while
 * an unreadable part cell simply becomes 0.
 */
#include "engine/blueprint/timeseries.h"

#include <charconv>

#include <fmt/format.h>

#include "engine/blueprint/build/table_ops.h"
#include "engine/blueprint/typing/cell_parse.h"

namespace tovlex::blueprint::timeseries {

namespace {

bool known_resolution(const std::string& r) { return r == "year" || r == "month" || r == "day"; }

}  // namespace

std::variant<TimeKeyPlan, std::string> check_time_key(const TimeseriesSpec& spec) {
  TimeKeyPlan plan;
  if (const auto* column = std::get_if<std::string>(&spec.time_key.form)) {
    plan.time_columns.push_back(*column);
    plan.resolution = "month";
  } else {
    const TextOrderedMap& parts = std::get<TextOrderedMap>(spec.time_key.form);
    // Set once a level is absent, so a later one is rejected: year and day without month fails at
    // day, whereas year and month alone passes.
    bool gap = false;
    for (const char* name : kPartNames) {
      const std::string* column = parts.find(name);
      if (column == nullptr) {
        gap = true;
        continue;
      }
      if (gap)
        return fmt::format(
            "timeseries time_key has '{}' but is missing a higher-level component", name);
      plan.time_columns.push_back(*column);
    }
    if (plan.time_columns.empty()) return std::string("timeseries time_key must contain at least 'year'");
    plan.parts = true;
    const std::size_t n = plan.time_columns.size();
    // Hour and minute columns stay in the plan but never refine the resolution: four or five parts
    // still give day.
    plan.resolution = n == 1 ? "year" : n == 2 ? "month" : "day";
  }
  if (spec.resolution) {
    if (!known_resolution(*spec.resolution))
      return fmt::format("Unknown timeseries resolution '{}'. Expected: year, month, or day",
                         *spec.resolution);
    plan.resolution = *spec.resolution;
  }
  return plan;
}

void drop_zero_part_rows(RowTable& table, const TimeseriesSpec& spec) {
  const auto* parts = std::get_if<TextOrderedMap>(&spec.time_key.form);
  if (parts == nullptr) return;
  std::vector<std::size_t> cols;
  for (const auto& [name, column] : *parts) {
    if (name != "month" && name != "day") continue;
    if (std::optional<std::size_t> c = table.column_index(column)) cols.push_back(*c);
  }
  if (cols.empty()) return;
  // The test compares text, not numbers: " 0 " drops the row, "00" keeps it.
  std::vector<std::uint8_t> keep(table.row_count(), 1);
  for (std::size_t r = 0; r < table.row_count(); ++r)
    for (std::size_t c : cols)
      if (!table.is_missing(r, c) && typing::trim_cell(table.cell(r, c)) == "0") keep[r] = 0;
  table_ops::keep_rows(table, keep);
}

std::uint32_t part_value(const RowTable& table, std::size_t column, std::size_t row) {
  if (table.is_missing(row, column)) return 0;
  std::string_view t = typing::trim_cell(table.cell(row, column));
  // from_chars accepts no plus sign, so one is removed first; "++7" then fails the digit test.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] < '0' || t[0] > '9') return 0;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole cell must be consumed and fit: "12a", "7.0" and "4294967296" all give 0.
  if (ec != std::errc() || ptr != t.data() + t.size()) return 0;
  return v;
}

std::variant<std::vector<std::size_t>, std::string> time_column_positions(
    const std::vector<std::string>& time_columns, const std::vector<std::string>& columns) {
  std::vector<std::size_t> out;
  for (const std::string& name : time_columns) {
    // With duplicate column names the first match wins.
    std::size_t i = 0;
    while (i < columns.size() && columns[i] != name) ++i;
    if (i == columns.size()) return fmt::format("timeseries time column '{}' not in CSV", name);
    out.push_back(i);
  }
  return out;
}

}  // namespace tovlex::blueprint::timeseries
