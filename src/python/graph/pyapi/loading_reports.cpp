/*
 * Turns the engine's load reports into the Python dicts that the loaders return, and issues the
 * warnings that go with them. The plain dict builders only copy fields, while the add_nodes and
 * relationships variants call them first and then pass the engine's warning texts to
 * warn_after_load. List-valued keys appear only when they have entries, but has_errors is always
 * set, so callers can test it without looking for a key first.
 */
#include "python/graph/pyapi/loading_reports.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/mutation/bulk/load_warnings.h"
#include "python/binding/errors.h"

namespace tovlex::py {

namespace {

PyRef py_f64(double v) { return checked(PyFloat_FromDouble(v)); }
// PyList_SET_ITEM takes over the reference, hence the release(). The list is created at its final
// size and each slot is filled exactly once, as the macro neither checks bounds nor frees an
// earlier item. If make_str throws midway, the slots still empty are null, which list destruction
// tolerates.
PyRef report_str_list(const std::vector<std::string>& items) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_str(items[i]).release());
  }
  return list;
}

}  // namespace

PyRef node_report_dict(const NodeOperationReport& report) {
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "operation", make_str(report.operation));
  dict_set(dict.get(), "timestamp", make_str(report_timestamp_text(report.timestamp)));
  dict_set(dict.get(), "nodes_created", py_u64(report.nodes_created));
  dict_set(dict.get(), "nodes_updated", py_u64(report.nodes_updated));
  dict_set(dict.get(), "nodes_skipped", py_u64(report.nodes_skipped));
  dict_set(dict.get(), "processing_time_ms", py_f64(report.processing_time_ms));
  if (!report.errors.empty()) dict_set(dict.get(), "errors", report_str_list(report.errors));
  // Like errors, this key is left out when there is nothing to list, so readers should look it up
  // with a default.
  if (!report.warnings.empty())
    dict_set(dict.get(), "warnings", report_str_list(report.warnings));
  dict_set(dict.get(), "has_errors", py_bool(report.has_errors()));
  return dict;
}

// Passes false for the flag that add_nodes_report_dict derives from mode Warn, which leaves out
// the warnings about skipped rows and errors.
void warn_merged_node_rows(const NodeOperationReport& report, std::string_view label) {
  for (const std::string& w : bulk::node_load_warnings(report, "add_nodes", label, false))
    warn_after_load(w);
}

// The mode influences the warnings, not the dict: skipped rows and errors are counted there in
// every mode. For node type City the warnings carry the label add_nodes('City').
PyRef add_nodes_report_dict(const NodeOperationReport& report, const std::string& node_type,
                            OnInvalid mode) {
  PyRef dict = node_report_dict(report);
  for (const std::string& w :
       bulk::node_load_warnings(report, "add_nodes", fmt::format("add_nodes('{}')", node_type),
                                mode.mode == OnInvalid::Warn))
    warn_after_load(w);
  return dict;
}

// Takes no mode and emits no warnings, so it suits callers that need just the data.
PyRef connection_report_dict(const ConnectionOperationReport& report) {
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "operation", make_str(report.operation));
  dict_set(dict.get(), "timestamp", make_str(report_timestamp_text(report.timestamp)));
  dict_set(dict.get(), "connections_created", py_u64(report.connections_created));
  dict_set(dict.get(), "connections_updated", py_u64(report.connections_updated));
  dict_set(dict.get(), "connections_skipped", py_u64(report.connections_skipped));
  dict_set(dict.get(), "stubs_vivified", py_u64(report.stubs_vivified));
  dict_set(dict.get(), "property_fields_tracked", py_u64(report.property_fields_tracked));
  dict_set(dict.get(), "processing_time_ms", py_f64(report.processing_time_ms));
  if (!report.errors.empty()) dict_set(dict.get(), "errors", report_str_list(report.errors));
  dict_set(dict.get(), "has_errors", py_bool(report.has_errors()));
  return dict;
}

// The dict is complete before the first warning goes out. Mode Warn decides whether skipped rows
// and errors are among the texts that the engine returns.
PyRef relationships_report_dict(const ConnectionOperationReport& report,
                                const std::string& connection_type, OnInvalid mode) {
  PyRef dict = connection_report_dict(report);
  for (const std::string& w : bulk::connection_load_warnings(
           report, fmt::format("add_relationships('{}')", connection_type),
           mode.mode == OnInvalid::Warn))
    warn_after_load(w);
  return dict;
}

}  // namespace tovlex::py
