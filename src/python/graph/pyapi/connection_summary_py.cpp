/*
 * Turns the engine's connection-type summaries into plain Python dicts; when a Python call fails,
 * the error leaves as an exception and the local PyRefs release what was built so far.
 */
#include "python/graph/pyapi/connection_summary_py.h"

#include <algorithm>
#include <string>

#include "python/binding/errors.h"

namespace tovlex::py {

namespace {

// Takes the names by value, because the sort must not reorder the caller's const summary.
// std::string compares by bytes, so "Zoo" comes before "apple".
PyRef conn_summary_sorted_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  PyRef out = checked(PyList_New(0));
  for (const std::string& name : names) {
    PyRef item = make_str(name);
    if (PyList_Append(out.get(), item.get()) < 0) throw_pending();
  }
  return out;
}

}  // namespace

PyRef connection_summary_to_py(const std::vector<ConnectionTypeOverview>& summaries) {
  PyRef out = checked(PyList_New(0));
  for (const ConnectionTypeOverview& summary : summaries) {
    PyRef item = checked(PyDict_New());
    dict_set(item.get(), "type", make_str(summary.type));
    dict_set(item.get(), "count", checked(PyLong_FromUnsignedLongLong(summary.count)));
    dict_set(item.get(), "source_types", conn_summary_sorted_names(summary.source_types));
    dict_set(item.get(), "target_types", conn_summary_sorted_names(summary.target_types));
    if (PyList_Append(out.get(), item.get()) < 0) throw_pending();
  }
  return out;
}

}  // namespace tovlex::py
