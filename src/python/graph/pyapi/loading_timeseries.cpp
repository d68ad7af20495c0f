/*
 * Reads the timeseries option of a node load and attaches the series to the nodes.
 * parse_timeseries_dict checks the dict and yields a spec, add_nodes_column_list names the frame
 * columns that the spec uses, and attach_node_timeseries reads those columns, groups the rows by
 * node id and stores one date-sorted series per matching node. The nodes must already be in the
 * graph when series are attached, because groups are matched by lookup and unmatched ones are
 * passed over. The type's timeseries configuration is merged with what earlier loads left.
 */
#include "python/graph/pyapi/loading_timeseries.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <numeric>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/datatypes/date_parse.h"
#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"
#include "python/datatypes/py_in.h"
#include "python/graph/pyapi/loading_frames.h"

namespace tovlex::py {

namespace {

// Ordered from coarse to fine. The gap check in parse_timeseries_dict and the positions of year,
// month and day in attach_node_timeseries both depend on this order.
constexpr const char* kComponentNames[] = {"year", "month", "day", "hour", "minute"};

bool known_resolution(std::string_view r) { return r == "year" || r == "month" || r == "day"; }

std::string resolution_message(std::string_view r) {
  return fmt::format("Unknown timeseries resolution '{}'. Expected: year, month, or day", r);
}

// The dict's item, or null when absent (borrowed).
PyObject* dict_item(PyObject* dict, const char* key) {
  PyObject* item = PyDict_GetItemString(dict, key);
  if (item == nullptr && PyErr_Occurred()) throw_pending();
  return item;
}

// arg_dict comes first because PyDict_Next must be given a real dict. The copy is ordered by key,
// so the caller's insertion order is not kept.
std::map<std::string, std::string> str_map(PyObject* obj, const char* param) {
  arg_dict(obj, param);
  std::map<std::string, std::string> out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    out[arg_str(key, param)] = arg_str(value, param);
  }
  return out;
}

// This and list_item use the unchecked list macros: the object must be a list and the index in
// range. list_item returns a borrowed reference, valid while the list holds the item.
std::size_t list_size(PyObject* list) { return static_cast<std::size_t>(PyList_GET_SIZE(list)); }

PyObject* list_item(PyObject* list, std::size_t i) {
  return PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
}

// Accepts an optional sign followed by ASCII digits and nothing else: "+12" gives 12 and "-7"
// gives -7, while "", "+", " 3" and "12.0" give nullopt. A number beyond 64 bits, such as
// 9223372036854775808, is also nullopt and does not wrap.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // std::from_chars understands a leading minus but not a plus, so the plus has to go first.
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// The column `name` of `frame` as a Python list (through Series.tolist).
PyRef frame_column_list(PyObject* frame, const std::string& name) {
  PyRef key = make_str(name);
  PyRef series = checked(PyObject_GetItem(frame, key.get()));
  PyRef list = checked(PyObject_CallMethod(series.get(), "tolist", nullptr));
  // Callers walk the result with the unchecked list macros, so anything but a real list has to be
  // stopped here.
  if (!PyList_Check(list.get())) throw_wrong_type(list.get(), "list", name.c_str());
  return list;
}

PyRef frame_column_text_list(PyObject* frame, const std::string& name) {
  PyRef key = make_str(name);
  PyRef series = checked(PyObject_GetItem(frame, key.get()));
  // Converting in pandas gives every cell a text form, so a date column and a column of date
  // strings can go through the same parser.
  PyRef text = checked(PyObject_CallMethod(series.get(), "astype", "s", "str"));
  PyRef list = checked(PyObject_CallMethod(text.get(), "tolist", nullptr));
  if (!PyList_Check(list.get())) throw_wrong_type(list.get(), "list", name.c_str());
  return list;
}

// The node a group's id text names: the id as text, then as an integer. A float column (ids
// turned into floats by missing values) writes whole ids as "12.0"; the node upsert stores such
// ids as integers, so the whole value is tried too rather than dropping the node's series.
std::optional<std::uint32_t> find_timeseries_node(const DirGraph& graph, const std::string& type,
                                       const std::string& key, PyObject* id_object) {
  // The id as the node loader read it names the node (a Boolean, a date); its text forms are
  // the fallbacks.
  if (auto node = graph.lookup_by_id(type, py_to_value(id_object))) return node;
  // Tried before the integer reading, so if both a text id "12" and an integer id 12 exist, text
  // that did not match directly finds the text one.
  if (auto node = graph.lookup_by_id(type, Value::string(key))) return node;
  if (std::optional<std::int64_t> v = parse_decimal_i64(key)) {
    return graph.lookup_by_id(type, Value::int64(*v));
  }
  if (PyFloat_Check(id_object)) {
    const double d = PyFloat_AS_DOUBLE(id_object);
    // 12.0 is looked up as 12, while 12.5, NaN and infinities are refused. The bound sits just
    // under the largest 64-bit integer, about 9.223e18, because casting a double outside that
    // range is undefined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return graph.lookup_by_id(type, Value::int64(static_cast<std::int64_t>(d)));
    }
  }
  return std::nullopt;
}

// Checks the shape of the option without looking at the frame; whether the named columns exist
// comes out when they are read. In the result either time_column is set or time_components is
// non-empty, and channels has at least one entry.
TimeseriesSpec parse_timeseries_dict(PyObject* timeseries) {
  arg_dict(timeseries, "timeseries");
  TimeseriesSpec spec;
  PyObject* time = dict_item(timeseries, "time");
  if (time == nullptr) {
    throw_value_error(
        "timeseries dict requires a 'time' key (column name or dict of "
        "year/month/day/hour/minute)");
  }
  std::map<std::string, std::string> components;
  if (PyUnicode_Check(time)) {
    spec.time_column = arg_str(time, "timeseries");
  } else if (PyDict_Check(time)) {
    components = str_map(time, "timeseries");
  } else {
    throw_value_error(
        "timeseries 'time' must be a column name (str) or dict of "
        "{year/month/day/hour/minute: col_name}");
  }
  PyObject* channels = dict_item(timeseries, "channels");
  if (channels == nullptr) {
    throw_value_error("timeseries dict requires a 'channels' key (list of column names)");
  }
  spec.channels = arg_str_list(channels, "timeseries");
  if (PyObject* resolution = dict_item(timeseries, "resolution")) {
    spec.resolution = arg_str(resolution, "timeseries");
  }
  if (PyObject* units = dict_item(timeseries, "units")) spec.units = str_map(units, "timeseries");

  // Collects the component columns in coarse-to-fine order and insists on an unbroken run from
  // year. With year and day given, the missing month sets gap and day then raises the error; month
  // alone fails the same way because year is missing. Keys outside the five names are not looked
  // at.
  if (!spec.time_column) {
    bool gap = false;
    for (const char* name : kComponentNames) {
      auto it = components.find(name);
      if (it == components.end()) {
        gap = true;
        continue;
      }
      if (gap) {
        throw_value_error(fmt::format(
            "timeseries time dict has '{}' but is missing a higher-level component", name));
      }
      spec.time_components.push_back(it->second);
    }
    // Reached when none of the five names is present, for example with an empty dict, since a
    // finer component without year has already raised in the loop.
    if (spec.time_components.empty()) {
      throw_value_error("timeseries time dict must contain at least 'year'");
    }
  }
  if (spec.channels.empty()) throw_value_error("timeseries 'channels' must not be empty");
  if (spec.resolution && !known_resolution(*spec.resolution)) {
    throw_value_error(resolution_message(*spec.resolution));
  }
  return spec;
}

// Channels come first, then the time columns. Channel temp with year in y and month in m gives
// temp, y, m. A column used in two roles is listed twice.
std::vector<std::string> add_nodes_column_list(const TimeseriesSpec& spec) {
  std::vector<std::string> out = spec.channels;
  if (spec.time_column) {
    out.push_back(*spec.time_column);
  } else {
    out.insert(out.end(), spec.time_components.begin(), spec.time_components.end());
  }
  return out;
}

// Works in stages: dates for all rows, channel values for all rows, grouping by id, one series per
// matched node, then the type's configuration. Dates, channel values and ids are parallel lists
// tied together by the row index.
void attach_node_timeseries(DirGraph& graph, const std::string& node_type, PyObject* data,
                            const std::string& unique_id_field, const TimeseriesSpec& spec) {
  PyRef shape = checked(PyObject_GetAttrString(data, "shape"));
  PyRef first = checked(PySequence_GetItem(shape.get(), 0));
  const std::uint64_t rows = arg_u64(first.get(), "shape");
  // A frame without rows returns before anything is stored, so the type's timeseries configuration
  // stays as it was.
  if (rows == 0) return;
  // Kept alive for the whole function, because group_id_object below points at items of this list
  // without owning them.
  PyRef ids = frame_column_list(data, unique_id_field);

  // Everything that reads Python values comes first, so a bad cell changes nothing.
  std::vector<Date> dates;
  std::string resolution;
  if (!spec.time_components.empty()) {
    std::vector<std::vector<std::int64_t>> parts;
    for (const std::string& column : spec.time_components) {
      PyRef list = frame_column_list(data, column);
      std::vector<std::int64_t> values;
      values.reserve(list_size(list.get()));
      for (std::size_t i = 0; i < list_size(list.get()); ++i) {
        values.push_back(arg_i64(list_item(list.get(), i), column.c_str()));
      }
      parts.push_back(std::move(values));
    }
    const std::size_t n = parts[0].size();
    dates.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t year = parts[0][i];
      // A component that was not given counts as 1, so a lone year 2020 becomes 2020-01-01, and
      // year 2020 with month 5 becomes 2020-05-01.
      const std::int64_t month = parts.size() >= 2 && i < parts[1].size() ? parts[1][i] : 1;
      const std::int64_t day = parts.size() >= 3 && i < parts[2].size() ? parts[2][i] : 1;
      std::optional<Date> date;
      // The test runs on the 64-bit values, ahead of the narrowing casts. A row such as 2023-2-30
      // leaves date empty and ends the call with an error instead of being skipped.
      if (cypher::date_is_valid(year, month, day)) {
        date = Date::from_civil(static_cast<std::int32_t>(year), static_cast<unsigned>(month),
                                static_cast<unsigned>(day));
      }
      if (!date) {
        throw EngineError::invalid_argument(
            fmt::format("Invalid date: {}-{}-{}", year, month, day));
      }
      dates.push_back(*date);
    }
    const std::size_t given = spec.time_components.size();
    // The finest component decides: one gives year, two give month, three or more give day.
    resolution = given == 1 ? "year" : given == 2 ? "month" : "day";
  } else {
    PyRef list = frame_column_text_list(data, *spec.time_column);
    dates.reserve(list_size(list.get()));
    for (std::size_t i = 0; i < list_size(list.get()); ++i) {
      const cypher::DateParseResult parsed =
          cypher::parse_date_string(arg_str_view(list_item(list.get(), i), "timeseries"));
      if (!parsed) throw EngineError::invalid_argument(parsed.error());
      dates.push_back(parsed.date().date);
    }
    // Default for a single time column, whatever precision its text has. An explicit resolution in
    // the spec replaces it.
    resolution = "month";
  }
  // The resolution goes into the type's configuration only; the dates themselves are not rounded
  // to it.
  if (spec.resolution) {
    if (!known_resolution(*spec.resolution)) {
      throw EngineError::invalid_argument(resolution_message(*spec.resolution));
    }
    resolution = *spec.resolution;
  }
  std::vector<std::vector<double>> channel_values;
  for (const std::string& channel : spec.channels) {
    PyRef list = frame_column_list(data, channel);
    std::vector<double> values;
    values.reserve(list_size(list.get()));
    for (std::size_t i = 0; i < list_size(list.get()); ++i) {
      PyObject* cell = list_item(list.get(), i);
      if (!PyLong_Check(cell) && !PyFloat_Check(cell)) {
        // numpy scalars and other real numbers pass; None and text do not.
        if (cell == Py_None || PyUnicode_Check(cell)) throw_wrong_type(cell, "float", channel.c_str());
      }
      values.push_back(arg_f64(cell, channel.c_str()));
    }
    channel_values.push_back(std::move(values));
  }

  // Groups by the id's text, in order of first appearance.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  // Maps an id's text to its position in groups, and the vector keeps the order of first
  // appearance. Ids 7, a, 7 give the group "7" with rows 0 and 2 and the group "a" with row 1. An
  // integer 7 and a text "7" fall into the same group.
  absl::flat_hash_map<std::string, std::size_t> group_of;
  const std::size_t id_count = list_size(ids.get());
  std::vector<PyObject*> group_id_object;
  for (std::size_t i = 0; i < id_count; ++i) {
    PyObject* id = list_item(ids.get(), i);
    PyRef text = checked(PyObject_Str(id));
    std::string key(arg_str_view(text.get(), unique_id_field.c_str()));
    auto [it, inserted] = group_of.try_emplace(key, groups.size());
    // try_emplace leaves the map alone for a text seen before, and the group keeps the id object
    // of its first row, which is the one later used to find the node.
    if (inserted) {
      groups.emplace_back(std::move(key), std::vector<std::size_t>{});
      group_id_object.push_back(id);
    }
    groups[it->second].second.push_back(i);
  }

  std::size_t matched = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto& [key, members] = groups[g];
    std::optional<std::uint32_t> node = find_timeseries_node(graph, node_type, key, group_id_object[g]);
    if (!node) continue;
    // Guards the dates[row] reads in the sort and the copy below, in case the id list is longer
    // than the date list.
    std::erase_if(members, [&](std::size_t row) { return row >= dates.size(); });
    // Sorting row indices, not values, lets one order serve the dates and every channel. Rows 0,
    // 1, 2 dated March, January, January become 1, 2, 0: equal dates keep their frame order and
    // both are retained.
    std::stable_sort(members.begin(), members.end(),
                     [&](std::size_t a, std::size_t b) { return dates[a] < dates[b]; });
    TimeSeries series;
    series.dates.reserve(members.size());
    for (std::size_t row : members) series.dates.push_back(dates[row]);
    // Every channel is written in the same row order as series.dates, so entry i of a channel
    // belongs to date i. A row beyond the end of a channel's list gets NaN, which keeps the
    // lengths equal.
    for (std::size_t c = 0; c < spec.channels.size(); ++c) {
      std::vector<double> values;
      values.reserve(members.size());
      for (std::size_t row : members) {
        values.push_back(row < channel_values[c].size() ? channel_values[c][row] : std::nan(""));
      }
      series.channels[spec.channels[c]] = std::move(values);
    }
    graph.set_node_timeseries(*node, std::move(series));
    ++matched;
  }

  // Starts from a copy of the type's existing configuration. New channels are appended once, units
  // given now override earlier ones for the same channel, and the resolution is replaced by that
  // of this load. With temp stored and temp and rain loaded, the channels become temp, rain.
  TimeseriesConfig config;
  if (auto it = graph.timeseries_configs.find(node_type); it != graph.timeseries_configs.end()) {
    config = it->second;
  }
  for (const std::string& channel : spec.channels) {
    if (std::find(config.channels.begin(), config.channels.end(), channel) ==
        config.channels.end()) {
      config.channels.push_back(channel);
    }
  }
  for (const auto& [channel, unit] : spec.units) config.units[channel] = unit;
  config.resolution = resolution;
  graph.set_timeseries_config(node_type, std::move(config));

  // Warns only when not one group found its node. If some matched, the rest are left out without a
  // message, and the configuration above has been stored in either case.
  if (!groups.empty() && matched == 0) {
    warn_after_load(fmt::format(
        "add_nodes: timeseries data found for {} groups but no matching nodes were created",
        groups.size()));
  }
}

}  // namespace tovlex::py
