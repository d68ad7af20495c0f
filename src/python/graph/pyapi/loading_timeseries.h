// Per-node time series from the rows of a node load.
//
// The `timeseries` argument of add_nodes names a time column (date text) or year/month/day/hour/
// minute columns, and the channel columns holding the measured values; the frame then has several
// rows per node id, one per point in time. The argument is read and checked before anything is
// written; after the node upsert the rows are grouped by id, sorted by date and attached to their
// nodes, and the node type's time-series configuration is updated.
#pragma once

#include <Python.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

struct TimeseriesSpec {
  // One date-text column, or the component columns in the order year, month, day, hour, minute
  // (a gap-free run from year).
  std::optional<std::string> time_column;
  std::vector<std::string> time_components;
  std::vector<std::string> channels;
  std::optional<std::string> resolution;
  std::map<std::string, std::string> units;
};

// Reads and checks the `timeseries` dict (ValueError or the binding's TypeError on refusal).
TimeseriesSpec parse_timeseries_dict(PyObject* timeseries);

// The columns a time series takes out of the node properties: the channels, then the time
// column or the component columns.
std::vector<std::string> add_nodes_column_list(const TimeseriesSpec& spec);

// Attaches the series of every id of `data` (the caller's frame, all rows) to its node of
// `node_type` and records the type's configuration. Fails before changing anything when a date
// or a value cannot be read; once attaching has begun it cannot fail.
void attach_node_timeseries(DirGraph& graph, const std::string& node_type, PyObject* data,
                            const std::string& unique_id_field, const TimeseriesSpec& spec);

// The column `name` of a frame as a Python list (Series.tolist); as text first (astype(str)) in
// the second form. Errors of the frame's methods propagate.
PyRef frame_column_list(PyObject* frame, const std::string& name);
PyRef frame_column_text_list(PyObject* frame, const std::string& name);

// The node of `type` a group of rows names by the text of its id: the id as text, then as an
// integer, then (for a float id such as 12.0) as the whole number.
std::optional<std::uint32_t> find_timeseries_node(const DirGraph& graph, const std::string& type,
                                                  const std::string& key, PyObject* id_object);

}  // namespace tovlex::py
