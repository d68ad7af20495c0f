// KnowledgeGraph: per-node time series. set_timeseries and timeseries_config declare and read a
// node type's configuration; set_time_index, add_ts_channel and time_index write and read one
// node's series; add_timeseries loads many nodes from a long data frame and timeseries reads a
// node's series back over a range of dates.
//
// Nodes are named by their id alone, across node types. A write to an id that nodes of several
// types hold is refused rather than landing on whichever type happens to come first. Every
// argument is read and checked before the graph is touched, so a refused call changes nothing.
#include <algorithm>
#include <cstdint>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/datatypes/date_parse.h"
#include "engine/datatypes/format.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/scalar_functions/validity.h"
#include "engine/mutation/write_prologue.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/datatypes/py_in.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/loading_frames.h"
#include "python/graph/pyapi/loading_timeseries.h"

namespace tovlex::py {

namespace {

// ---- helpers ---------------------------------------------------------------------------------

void ts_check_resolution(const std::string& resolution) {
  // The engine's check returns a message for a resolution it refuses and nothing for one it
  // accepts, so the text of the ValueError comes from the engine and not from here.
  if (std::optional<std::string> message = cypher::check_timeseries_resolution(resolution))
    throw_value_error(*message);
}

// Being [[noreturn]] lets both lookups below end in a call to it, with no dummy node index that a
// caller could mistake for a real one.
[[noreturn]] void ts_no_node(const Value& id) {
  throw_error(PyExc_KeyError, fmt::format("No node found with id {}", id.to_display_string()));
}

// The node types in name order, so that a lookup by id alone never depends on a map's order.
std::vector<std::string> ts_type_names(const DirGraph& graph) {
  std::vector<std::string> names = graph.type_index_names();
  std::sort(names.begin(), names.end());
  return names;
}

// The node holding `id` in the first type (by name) that has one; KeyError when none does.
std::uint32_t ts_lookup_node(const DirGraph& graph, const Value& id) {
  // This is the lookup for reads, which settles a shared id by name order instead of refusing it.
  // If types Alpha and Beta both hold id 7, time_index and timeseries look only at Alpha's node,
  // and give None when that node has no series even if Beta's has one.
  for (const std::string& type : ts_type_names(graph)) {
    if (std::optional<std::uint32_t> n = graph.lookup_by_id(type, id)) return *n;
  }
  ts_no_node(id);
}

// The one node a write names by `id`; refused when nodes of several types hold the id.
std::uint32_t ts_lookup_node_for_write(const DirGraph& graph, const Value& id) {
  std::optional<std::uint32_t> found;
  std::vector<std::string> holders;
  // The loop goes on after the first hit, unlike the one in ts_lookup_node, because the error has
  // to name each type that holds the id. With id 7 in Alpha and Beta, holders ends as Alpha, Beta
  // and the write is refused.
  for (const std::string& type : ts_type_names(graph)) {
    if (std::optional<std::uint32_t> n = graph.lookup_by_id(type, id)) {
      if (!found) found = n;
      holders.push_back(type);
    }
  }
  if (!found) ts_no_node(id);
  if (holders.size() > 1) {
    throw_value_error(fmt::format(
        "Node id {} is held by nodes of several types ({}); the time series cannot be given to "
        "one of them",
        id.to_display_string(), fmt::join(holders, ", ")));
  }
  return *found;
}

std::string ts_date_text(Date d) { return format_date(d.days); }

// Covers the half-open range [from, to). The caller must keep from <= to, since the size is an
// unsigned subtraction that would wrap round to a huge count.
PyRef ts_date_list(const std::vector<Date>& dates, std::size_t from, std::size_t to) {
  PyRef out = checked(PyList_New(static_cast<Py_ssize_t>(to - from)));
  // PyList_SET_ITEM takes over the reference, hence release(). If make_str throws part way, the
  // slots not yet filled are still null, which a list's deallocation accepts, so the half-built
  // list is freed without special handling.
  for (std::size_t i = from; i < to; ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i - from), make_str(ts_date_text(dates[i])).release());
  return out;
}

PyRef ts_float_list(const std::vector<double>& values, std::size_t from, std::size_t to) {
  PyRef out = checked(PyList_New(static_cast<Py_ssize_t>(to - from)));
  for (std::size_t i = from; i < to; ++i)
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i - from), checked(PyFloat_FromDouble(values[i])).release());
  return out;
}

// A date from year, month and day as given. The whole 64-bit values are checked, so a year
// past the calendar is refused rather than wrapped into a different date.
Date ts_date_from_parts(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Validity is tested on the 64-bit values before the casts narrow them. A year of 4294969317
  // would become 2021 in 32 bits and pass as a real date if the cast came first. A day such as 30
  // February also ends in the ValueError below.
  if (cypher::date_is_valid(year, month, day)) {
    if (std::optional<Date> d = Date::from_civil(static_cast<std::int32_t>(year),
                                                 static_cast<unsigned>(month),
                                                 static_cast<unsigned>(day)))
      return *d;
  }
  throw_value_error(fmt::format("Invalid date: {}-{}-{}", year, month, day));
}

// Only the date is returned and the parsed precision is dropped. A caller that needs the end of a
// year or month, as timeseries does for its end argument, has to call parse_date_string itself.
Date ts_date_from_text(std::string_view text) {
  const cypher::DateParseResult parsed = cypher::parse_date_string(text);
  if (!parsed) throw_value_error(parsed.error());
  return parsed.date().date;
}

// A sequence as a fast sequence (list or tuple view); none for a str or a non-sequence.
std::optional<PyRef> ts_fast_sequence(PyObject* obj) {
  // A str is itself a sequence of one-character strings, so without this test the single key
  // "2020" would be taken apart into four items. Refusing it here makes the callers report a wrong
  // type instead.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) return std::nullopt;
  PyObject* fast = PySequence_Fast(obj, "");
  if (fast == nullptr) {
    // The pending Python error is dropped because the callers raise their own, with a message
    // about the argument. Leaving it set would let it surface later, at an unrelated call.
    PyErr_Clear();
    return std::nullopt;
  }
  // PySequence_Fast returns a new reference even when the object is already a list or tuple, so
  // the result is stolen, not borrowed.
  return PyRef::steal(fast);
}

bool ts_all_int_lists(PyObject* fast) {
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast, i);
    std::optional<PyRef> inner = ts_fast_sequence(item);
    if (!inner) return false;
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(inner->get()); ++j) {
      PyObject* part = PySequence_Fast_GET_ITEM(inner->get(), j);
      // bool is a subclass of int in Python, so PyLong_Check alone would let [True, 1, 1] through
      // as year 1. An empty inner list passes, because this loop never runs for it.
      if (!PyLong_Check(part) || PyBool_Check(part)) return false;
    }
  }
  return true;
}

// The keys of set_time_index: date texts, or [year, month, day] integer lists (an empty list
// is 2000-01-01, missing parts are 1, parts past the third are ignored).
std::vector<Date> ts_time_index_keys(PyObject* keys) {
  constexpr const char* kShape = "keys must be a list of date strings or a list of integer lists";
  std::optional<PyRef> fast = ts_fast_sequence(keys);
  if (!fast) throw_type_error(kShape);
  PyObject* seq = fast->get();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  std::vector<Date> dates;
  dates.reserve(static_cast<std::size_t>(n));
  // An empty list leaves all_text true, so it takes the text path and gives an empty vector. Texts
  // and integer lists cannot be mixed: one item that is not a str sends the whole list to the
  // integer check, which then refuses the texts.
  bool all_text = true;
  for (Py_ssize_t i = 0; i < n && all_text; ++i)
    all_text = PyUnicode_Check(PySequence_Fast_GET_ITEM(seq, i));
  if (all_text) {
    for (Py_ssize_t i = 0; i < n; ++i)
      dates.push_back(ts_date_from_text(arg_str_view(PySequence_Fast_GET_ITEM(seq, i), "keys")));
    return dates;
  }
  if (!ts_all_int_lists(seq)) throw_type_error(kShape);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef inner = *ts_fast_sequence(PySequence_Fast_GET_ITEM(seq, i));
    const Py_ssize_t parts = PySequence_Fast_GET_SIZE(inner.get());
    // For [2021, 6] there are two parts, so the year and month come from the list, the day falls
    // back to 1 and the key is 2021-06-01. A part that is present is never replaced, so [2021, 0]
    // is refused as an invalid date.
    auto part = [&](Py_ssize_t j, std::int64_t fallback) {
      return j < parts ? arg_i64(PySequence_Fast_GET_ITEM(inner.get(), j), "keys") : fallback;
    };
    dates.push_back(ts_date_from_parts(part(0, 2000), part(1, 1), part(2, 1)));
  }
  return dates;
}

// Positions are kept, because add_ts_channel pairs value i with time-index key i. The param name
// is passed along only so that the errors can say which argument was wrong.
std::vector<double> ts_float_values(PyObject* obj, const char* param) {
  std::optional<PyRef> fast = ts_fast_sequence(obj);
  if (!fast) throw_wrong_type(obj, "Sequence", param);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast->get());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(arg_f64(PySequence_Fast_GET_ITEM(fast->get(), i), param));
  return out;
}

PyRef ts_config_to_py(const TimeseriesConfig& config) {
  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "resolution", make_str(config.resolution));
  // Empty channels, empty units and an unset bin_type leave their key out of the dict altogether,
  // so Python callers must test for the key. Only resolution is present in each result.
  if (!config.channels.empty()) {
    PyRef channels = checked(PyList_New(0));
    for (const std::string& c : config.channels) {
      PyRef s = make_str(c);
      if (PyList_Append(channels.get(), s.get()) < 0) throw_pending();
    }
    dict_set(out.get(), "channels", channels);
  }
  if (!config.units.empty()) {
    PyRef units = checked(PyDict_New());
    for (const auto& [channel, unit] : config.units) dict_set(units.get(), channel, make_str(unit));
    dict_set(out.get(), "units", units);
  }
  if (config.bin_type) dict_set(out.get(), "bin_type", make_str(*config.bin_type));
  return out;
}

// ---- configuration ---------------------------------------------------------------------------

constexpr const char* kTsSetParams[] = {"node_type"};
// The order of this table fixes the argv slots read below: node_type is slot 0, then resolution 1,
// channels 2, units 3 and bin_type 4. Moving an entry means changing the indices in
// kg_set_timeseries too. Resolution is read without an is_absent test because it is marked as
// required.
constexpr KeywordOnlyParam kTsSetKeywords[] = {
    {"resolution", true}, {"channels", false}, {"units", false}, {"bin_type", false}};
constexpr FunctionDescription kTsSetDesc{"KnowledgeGraph", "set_timeseries", kTsSetParams, 0, 1,
                                         kTsSetKeywords};

PyRef kg_set_timeseries(PyObject* self, const FastArgs& call) {
  PyObject* argv[5] = {};
  extract_arguments(kTsSetDesc, call, argv);
  const std::string node_type = arg_str(argv[0], "node_type");
  TimeseriesConfig config;
  config.resolution = arg_str(argv[1], "resolution");
  if (!is_absent(argv[2])) config.channels = arg_str_list(argv[2], "channels");
  if (!is_absent(argv[3])) config.units = arg_str_map(argv[3], "units");
  if (!is_absent(argv[4])) config.bin_type = arg_str(argv[4], "bin_type");
  ts_check_resolution(config.resolution);

  // The arguments are converted and checked before the borrow, so a bad one fails without taking
  // the graph. The order after it matters as well: guard_write may refuse, prepare_graph_for_write
  // then gives the graph to change, and run_logged_write comes last, once the change is made.
  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  prepare_graph_for_write(handle.graph).set_timeseries_config(node_type, std::move(config));
  run_logged_write(handle);
  return PyRef::borrow(Py_None);
}

constexpr const char* kTsConfigParams[] = {"node_type"};
constexpr FunctionDescription kTsConfigDesc{"KnowledgeGraph", "timeseries_config",
                                            kTsConfigParams, 0, 0};

PyRef kg_timeseries_config(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kTsConfigDesc, call, argv);
  const std::optional<std::string> node_type = opt_str(argv[0], "node_type");
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  // An unknown node type and a graph with no configurations both give None. Without a node_type
  // the result is one level deeper: a dict from type name to the dict that a single lookup would
  // return.
  if (node_type) {
    auto it = graph.timeseries_configs.find(*node_type);
    if (it == graph.timeseries_configs.end()) return PyRef::borrow(Py_None);
    return ts_config_to_py(it->second);
  }
  if (graph.timeseries_configs.empty()) return PyRef::borrow(Py_None);
  PyRef out = checked(PyDict_New());
  for (const auto& [type, config] : graph.timeseries_configs)
    dict_set(out.get(), type, ts_config_to_py(config));
  return out;
}

// ---- one node --------------------------------------------------------------------------------

// A node's time index holds each key once, in rising order; both entries that write one refuse
// anything else with this text.
void ts_check_strictly_sorted(const std::vector<Date>& keys) {
  // Starting at 1 lets an empty or one-key index pass. Equal neighbours are refused as well as
  // falling ones, so 2020-01-01 given twice fails with "2020-01-01 >= 2020-01-01". The binary
  // searches in kg_timeseries depend on this order.
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (!(keys[i - 1] < keys[i]))
      throw_value_error(fmt::format("Time index keys are not strictly sorted: {} >= {}",
                                    ts_date_text(keys[i - 1]), ts_date_text(keys[i])));
  }
}

constexpr const char* kTsIndexParams[] = {"node_id", "keys"};
constexpr FunctionDescription kTsIndexDesc{"KnowledgeGraph", "set_time_index", kTsIndexParams, 0,
                                           2};

PyRef kg_set_time_index(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kTsIndexDesc, call, argv);
  const Value id = py_to_value(argv[0]);
  std::vector<Date> keys = ts_time_index_keys(argv[1]);
  ts_check_strictly_sorted(keys);

  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  const std::uint32_t node = ts_lookup_node_for_write(*handle.graph, id);
  // The new series holds dates and no channels, so channels added under the earlier index go with
  // it. They were matched to the old keys by position and have to be added again with
  // add_ts_channel.
  TimeSeries series;
  series.dates = std::move(keys);
  prepare_graph_for_write(handle.graph).set_node_timeseries(node, std::move(series));
  run_logged_write(handle);
  return PyRef::borrow(Py_None);
}

constexpr const char* kTsChannelParams[] = {"node_id", "channel_name", "values"};
constexpr FunctionDescription kTsChannelDesc{"KnowledgeGraph", "add_ts_channel",
                                             kTsChannelParams, 0, 3};

PyRef kg_add_ts_channel(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kTsChannelDesc, call, argv);
  std::string channel = arg_str(argv[1], "channel_name");
  std::vector<double> values = ts_float_values(argv[2], "values");
  const Value id = py_to_value(argv[0]);

  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  const std::uint32_t node = ts_lookup_node_for_write(*handle.graph, id);
  // The graph's own checks, made before it is taken for writing so a refusal copies nothing.
  auto series = handle.graph->node_timeseries.find(node);
  // set_time_index or add_timeseries must have given the node a series first, since a channel has
  // no dates of its own. The size test that follows keeps each value paired with one key: 3 values
  // against 4 keys is refused.
  if (series == handle.graph->node_timeseries.end())
    throw_value_error("Node has no time index. Call set_time_index() first.");
  if (series->second.dates.size() != values.size())
    throw_value_error(fmt::format("Channel '{}' has {} values but time index has {} keys",
                                  channel, values.size(), series->second.dates.size()));
  // The iterator above must not be used from here on, since taking the graph for writing may put a
  // copy in its place. A refusal comes back as text and is raised before run_logged_write, so it
  // is not logged as a write.
  std::optional<std::string> refused =
      prepare_graph_for_write(handle.graph).add_ts_channel(node, std::move(channel), std::move(values));
  if (refused) throw_value_error(*refused);
  run_logged_write(handle);
  return PyRef::borrow(Py_None);
}

constexpr const char* kTsTimeIndexParams[] = {"node_id"};
constexpr FunctionDescription kTsTimeIndexDesc{"KnowledgeGraph", "time_index",
                                               kTsTimeIndexParams, 0, 1};

PyRef kg_time_index(PyObject* self, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kTsTimeIndexDesc, call, argv);
  const Value id = py_to_value(argv[0]);
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  const std::uint32_t node = ts_lookup_node(graph, id);
  // A node that exists but has no series gives None, while an id that no node holds has already
  // raised KeyError in the lookup.
  auto it = graph.node_timeseries.find(node);
  if (it == graph.node_timeseries.end()) return PyRef::borrow(Py_None);
  return ts_date_list(it->second.dates, 0, it->second.dates.size());
}

constexpr const char* kTsReadParams[] = {"node_id", "channel", "start", "end"};
constexpr FunctionDescription kTsReadDesc{"KnowledgeGraph", "timeseries", kTsReadParams, 0, 1};

PyRef kg_timeseries(PyObject* self, const FastArgs& call) {
  PyObject* argv[4] = {};
  extract_arguments(kTsReadDesc, call, argv);
  const std::optional<std::string> channel = opt_str(argv[1], "channel");
  const std::optional<std::string> start = opt_str(argv[2], "start");
  const std::optional<std::string> end = opt_str(argv[3], "end");
  const Value id = py_to_value(argv[0]);
  SharedBorrow borrow(self);
  const DirGraph& graph = *handle_of(self).graph;
  const std::uint32_t node = ts_lookup_node(graph, id);
  auto it = graph.node_timeseries.find(node);
  if (it == graph.node_timeseries.end()) return PyRef::borrow(Py_None);
  const TimeSeries& series = it->second;
  const std::vector<Date>& dates = series.dates;

  std::size_t lo = 0;
  std::size_t hi = dates.size();
  // Take the dates 2020-01-01, 2020-02-01, 2020-03-01 and 2021-01-01. A start of 2020-02-01 makes
  // lo 1, the first date not before it. An end of 2020 becomes 2020-12-31 and makes hi 3, just
  // past the last date not after it. The result is the keys at positions 1 and 2.
  if (start) {
    const Date first = ts_date_from_text(*start);
    lo = static_cast<std::size_t>(std::lower_bound(dates.begin(), dates.end(), first) - dates.begin());
  }
  if (end) {
    // The end is parsed here and not through ts_date_from_text because its precision is needed to
    // widen a year or month to its last day. upper_bound then keeps a key that falls exactly on
    // that day.
    const cypher::DateParseResult parsed = cypher::parse_date_string(*end);
    if (!parsed) throw_value_error(parsed.error());
    const Date last = cypher::period_end_date(parsed.date().date, parsed.date().precision);
    hi = static_cast<std::size_t>(std::upper_bound(dates.begin(), dates.end(), last) - dates.begin());
  }
  // With those same four dates, a start of 2021-01-01 and an end of 2020-01-31 give lo 3 and hi 1.
  // Raising hi to 3 makes the range empty, where hi - lo would otherwise wrap.
  hi = std::max(hi, lo);  // an end before the start is an empty range

  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "keys", ts_date_list(dates, lo, hi));
  if (channel) {
    auto c = series.channels.find(*channel);
    if (c == series.channels.end())
      throw_error(PyExc_KeyError, fmt::format("Channel '{}' not found", *channel));
    dict_set(out.get(), "values", ts_float_list(c->second, lo, std::min(hi, c->second.size())));
    return out;
  }
  PyRef channels = checked(PyDict_New());
  for (const auto& [name, values] : series.channels)
    dict_set(channels.get(), name, ts_float_list(values, std::min(lo, values.size()), std::min(hi, values.size())));
  dict_set(out.get(), "channels", channels);
  return out;
}

// ---- bulk load -------------------------------------------------------------------------------

constexpr const char* kTsLoadParams[] = {"node_type"};
// These fill argv slots 1 to 6 in this order, after node_type in slot 0. The first four are
// required, so only resolution and units are tested for absence.
constexpr KeywordOnlyParam kTsLoadKeywords[] = {{"data", true},        {"fk", true},
                                                {"time_key", true},    {"channels", true},
                                                {"resolution", false}, {"units", false}};
constexpr FunctionDescription kTsLoadDesc{"KnowledgeGraph", "add_timeseries", kTsLoadParams, 0, 1,
                                          kTsLoadKeywords};

// (channel name, column name) pairs from a dict or from a sequence of column names.
std::vector<std::pair<std::string, std::string>> ts_channel_mapping(PyObject* channels) {
  std::vector<std::pair<std::string, std::string>> out;
  // A dict maps channel name to column, so {"oil": "oil_rate"} reads column oil_rate into channel
  // oil. A sequence uses each name for both, so ["oil"] gives the pair (oil, oil).
  if (PyDict_Check(channels)) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(channels, &pos, &key, &value))
      out.emplace_back(arg_str(key, "channels"), arg_str(value, "channels"));
    return out;
  }
  for (std::string& name : arg_str_list(channels, "channels")) out.emplace_back(name, name);
  return out;
}

// The text a foreign-key cell groups by: str() of the value, made without a Python call for
// str and int cells.
void ts_key_text(PyObject* cell, std::string& out) {
  // The caller passes the same string for each row, so it is cleared here and its storage is
  // reused.
  out.clear();
  // The exact type checks leave subclasses to str() below. A bool is an int subclass whose text is
  // "True", and the integer path would have written "1". The text alone decides the group: int 42
  // and str "42" fall together, while float 42.0 gives "42.0" and stands apart.
  if (PyUnicode_CheckExact(cell)) {
    out.append(arg_str_view(cell, "fk"));
    return;
  }
  if (PyLong_CheckExact(cell)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(cell, &overflow);
    // An integer outside the 64-bit range, such as 2**70, sets overflow and goes on to str(), so
    // large ids still get their exact digits. The value -1 is a valid id, so it counts as a
    // failure only when an error is pending.
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
      fmt::format_to(std::back_inserter(out), "{}", v);
      return;
    }
    PyErr_Clear();
  }
  PyRef text = checked(PyObject_Str(cell));
  out.append(arg_str_view(text.get(), "fk"));
}

PyRef kg_add_timeseries(PyObject* self, const FastArgs& call) {
  PyObject* argv[7] = {};
  extract_arguments(kTsLoadDesc, call, argv);
  const std::string node_type = arg_str(argv[0], "node_type");
  PyObject* data = argv[1];
  const std::string fk = arg_str(argv[2], "fk");
  const std::vector<std::string> time_key = arg_str_list(argv[3], "time_key");
  PyObject* channels_arg = argv[4];
  const std::optional<std::string> resolution_arg = opt_str(argv[5], "resolution");
  const std::map<std::string, std::string> units =
      is_absent(argv[6]) ? std::map<std::string, std::string>{} : arg_str_map(argv[6], "units");

  ExclusiveBorrow borrow(self);
  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  const DirGraph& current = *handle.graph;
  const auto existing = current.timeseries_configs.find(node_type);

  // The explicit argument wins, then the type's stored configuration, then a guess from the number
  // of time columns. The resolution is only recorded in the configuration at the end; it does not
  // change how dates are read or grouped.
  std::string resolution;
  if (resolution_arg) {
    ts_check_resolution(*resolution_arg);
    resolution = *resolution_arg;
  } else if (existing != current.timeseries_configs.end()) {
    resolution = existing->second.resolution;
  } else if (time_key.size() == 1 || time_key.size() == 2) {
    resolution = "month";
  } else if (time_key.size() == 3) {
    resolution = "day";
  } else {
    throw_value_error(
        "Cannot auto-detect resolution. Pass resolution= or call set_timeseries() first.");
  }
  // Without a resolution argument or a stored one, an empty time_key has already failed above.
  // This catches the calls where one of those was found.
  if (time_key.empty()) throw_value_error("time_key must name at least one column");
  const std::vector<std::pair<std::string, std::string>> mapping = ts_channel_mapping(channels_arg);

  // Everything is read from the frame before the graph is touched.
  frame_column_labels(data, "data");
  // This list must outlive the node lookups further down, because group_cells keeps borrowed
  // pointers to its items. Its length also sets the row count that the other columns must match.
  PyRef fk_list = frame_column_list(data, fk);
  const std::size_t rows = static_cast<std::size_t>(PyList_GET_SIZE(fk_list.get()));
  auto cell = [](const PyRef& list, std::size_t i) {
    return PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(i));
  };
  // PyList_GET_ITEM does no bounds check, so each column's length is compared with the key
  // column's before its cells are read by row number.
  auto check_rows = [&](const PyRef& list, const std::string& column) {
    if (static_cast<std::size_t>(PyList_GET_SIZE(list.get())) != rows)
      throw_value_error(fmt::format("Column '{}' has {} values but '{}' has {}", column,
                                    PyList_GET_SIZE(list.get()), fk, rows));
  };
  std::vector<Date> dates;
  dates.reserve(rows);
  // A single time column is read as date text, while two or more are read as integer year, month
  // and day, in that order.
  if (time_key.size() == 1) {
    PyRef text = frame_column_text_list(data, time_key[0]);
    check_rows(text, time_key[0]);
    for (std::size_t i = 0; i < rows; ++i)
      dates.push_back(ts_date_from_text(arg_str_view(cell(text, i), time_key[0].c_str())));
  } else {
    std::vector<PyRef> parts;
    // The cap of three matches the size of ymd, so a fourth time column is neither read nor
    // checked.
    for (std::size_t c = 0; c < std::min<std::size_t>(time_key.size(), 3); ++c) {
      parts.push_back(frame_column_list(data, time_key[c]));
      check_rows(parts.back(), time_key[c]);
    }
    for (std::size_t i = 0; i < rows; ++i) {
      // Missing parts keep their default: columns holding 2021 and 6 give 2021-06-01. The 0 for
      // the year is always overwritten, since this branch has at least two columns.
      std::int64_t ymd[3] = {0, 1, 1};
      for (std::size_t c = 0; c < parts.size(); ++c)
        ymd[c] = arg_i64(cell(parts[c], i), time_key[c].c_str());
      dates.push_back(ts_date_from_parts(ymd[0], ymd[1], ymd[2]));
    }
  }
  // Indexed as values[c][row], with c following mapping and row following the frame. The rows are
  // not moved when they are grouped and sorted; only their numbers are.
  std::vector<std::vector<double>> values;
  values.reserve(mapping.size());
  for (const auto& [name, column] : mapping) {
    PyRef list = frame_column_list(data, column);
    check_rows(list, column);
    std::vector<double> v;
    v.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      PyObject* x = cell(list, i);
      v.push_back(PyFloat_CheckExact(x) ? PyFloat_AS_DOUBLE(x) : arg_f64(x, column.c_str()));
    }
    values.push_back(std::move(v));
  }

  // Rows grouped by the text of their key, in order of first appearance.
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<std::string> group_keys;
  std::vector<PyObject*> group_cells;
  absl::flat_hash_map<std::string, std::uint32_t> group_of;
  std::string key;
  for (std::size_t i = 0; i < rows; ++i) {
    ts_key_text(cell(fk_list, i), key);
    // groups.size() is read before the new group is appended, so it is the index that group is
    // about to get. Keys A, B, A give A group 0 with rows 0 and 2, and B group 1 with row 1. The
    // three group vectors must grow together to share that index.
    auto [it, fresh] = group_of.try_emplace(key, static_cast<std::uint32_t>(groups.size()));
    if (fresh) {
      groups.emplace_back();
      group_keys.push_back(key);
      group_cells.push_back(cell(fk_list, i));
    }
    groups[it->second].push_back(static_cast<std::uint32_t>(i));
  }

  // Each node's rows in date order; a date given twice for one node is refused before anything
  // is written, as set_time_index refuses it.
  std::vector<std::vector<Date>> group_dates(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::vector<std::uint32_t>& members = groups[g];
    // Only row numbers are sorted: if rows 0 and 2 hold 2020-03-01 and 2020-01-01, members becomes
    // 2, 0. After sorting, the strict check can fail only on a repeated date, so the rows of a
    // frame may come in any order.
    std::stable_sort(members.begin(), members.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return dates[a] < dates[b]; });
    group_dates[g].reserve(members.size());
    for (std::uint32_t row : members) group_dates[g].push_back(dates[row]);
    ts_check_strictly_sorted(group_dates[g]);
  }

  // The current reference and the existing iterator belong to the graph as it was before this call
  // and must not be used after it. That is why the configuration is looked up again below.
  DirGraph& graph = prepare_graph_for_write(handle.graph);
  std::uint64_t nodes_loaded = 0;
  std::uint64_t records = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    std::optional<std::uint32_t> node =
        find_timeseries_node(graph, node_type, group_keys[g], group_cells[g]);
    // A key with no matching node is skipped without an error. It shows only in the returned
    // counts: with 5 rows, 2 of them under an unknown key, total_records is 3 and total_rows is 5.
    if (!node) continue;
    const std::vector<std::uint32_t>& members = groups[g];
    TimeSeries series;
    series.dates = std::move(group_dates[g]);
    for (std::size_t c = 0; c < mapping.size(); ++c) {
      std::vector<double> column;
      column.reserve(members.size());
      // Values are gathered in the order of members, the same order that built group_dates, so
      // position i of each channel belongs to date i.
      for (std::uint32_t row : members) column.push_back(values[c][row]);
      series.channels[mapping[c].first] = std::move(column);
    }
    // The node's whole series is replaced, so channels from an earlier load that are not in this
    // mapping are gone from the node, though the type's configuration still lists them.
    graph.set_node_timeseries(*node, std::move(series));
    ++nodes_loaded;
    records += members.size();
  }

  TimeseriesConfig config;
  // Starting from the stored configuration keeps its bin_type and the channels and units this call
  // does not name. The resolution is overwritten, new channels are appended once each, and a unit
  // given here replaces the old one. This happens even when no node was matched.
  if (auto it = graph.timeseries_configs.find(node_type); it != graph.timeseries_configs.end())
    config = it->second;
  config.resolution = resolution;
  for (const auto& [name, column] : mapping) {
    if (std::find(config.channels.begin(), config.channels.end(), name) == config.channels.end())
      config.channels.push_back(name);
  }
  for (const auto& [channel, unit] : units) config.units[channel] = unit;
  graph.set_timeseries_config(node_type, std::move(config));
  // One call after the nodes and the configuration are both written, so the load is logged as a
  // single write.
  run_logged_write(handle);

  PyRef out = checked(PyDict_New());
  dict_set(out.get(), "nodes_loaded", checked(PyLong_FromUnsignedLongLong(nodes_loaded)));
  dict_set(out.get(), "total_records", checked(PyLong_FromUnsignedLongLong(records)));
  dict_set(out.get(), "total_rows", checked(PyLong_FromSize_t(rows)));
  return out;
}

// In each docstring the text before the "--" line is the signature that Python's inspect and help
// show. It is not checked against the parameter tables above, so a changed parameter or default
// has to be edited in both places.
const PyMethodDef kTimeseriesMethods[] = {
    method_kw<&kg_set_timeseries>(
        "set_timeseries",
        "set_timeseries($self, node_type, *, resolution, channels=None, units=None, "
        "bin_type=None)\n--\n\n"
        "Declare the time-series configuration of a node type: resolution ('year', 'month' or "
        "'day'), channel names, units per channel and what the values represent."),
    method_kw<&kg_timeseries_config>(
        "timeseries_config",
        "timeseries_config($self, node_type=None)\n--\n\n"
        "The time-series configuration of a node type (or of every type) as a dict, or None."),
    method_kw<&kg_set_time_index>(
        "set_time_index",
        "set_time_index($self, node_id, keys)\n--\n\n"
        "Give a node a new time index (date strings 'YYYY', 'YYYY-M', 'YYYY-M-D', or [year, "
        "month, day] lists), strictly increasing; its earlier series is replaced."),
    method_kw<&kg_add_ts_channel>(
        "add_ts_channel",
        "add_ts_channel($self, node_id, channel_name, values)\n--\n\n"
        "Add (or replace) one channel of a node's time series, one value per time-index key."),
    method_kw<&kg_time_index>("time_index",
                              "time_index($self, node_id)\n--\n\n"
                              "A node's time index as 'YYYY-MM-DD' texts, or None."),
    method_kw<&kg_add_timeseries>(
        "add_timeseries",
        "add_timeseries($self, node_type, *, data, fk, time_key, channels, resolution=None, "
        "units=None)\n--\n\n"
        "Load the time series of many nodes from a long DataFrame: one row per node (column fk "
        "holding the node id) and date (one date-text column or year/month/day columns), the "
        "channel columns holding the values."),
    method_kw<&kg_timeseries>(
        "timeseries",
        "timeseries($self, node_id, channel=None, start=None, end=None)\n--\n\n"
        "A node's time series between two dates (inclusive, a year or month end meaning the "
        "period's last day): {'keys', 'values'} for one channel, {'keys', 'channels'} for all; "
        "None when the node has none."),
};

const MethodBlock kTimeseriesBlock{kTimeseriesMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kTimeseriesBlock,
                           block_priority(BlockOrder::KgTimeSeries))

}  // namespace tovlex::py
