// KnowledgeGraph: the operation report history and the three methods that read it.
#include "python/graph/pyapi/kg_reports.h"

#include <type_traits>
#include <utility>

#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"

namespace tovlex::py {

// Converts the engine's load reports into one common record, keeps the newest records on the
// handle and renders them as Python dicts. A report goes through from_load into record_report,
// which counts it and trims the history; the Python methods then read it under a shared borrow.
// The alternative held in `counters` decides which put_counters overload fills the dict. The
// operation counter lives beside the history but is not trimmed with it.
OperationReport OperationReport::from_load(const NodeOperationReport& report) {
  OperationReport out;
  out.operation = report.operation;
  out.timestamp = report.timestamp;
  out.processing_time_ms = report.processing_time_ms;
  out.errors = report.errors;
  out.warnings = report.warnings;
  // Filled by position, and the three fields have the same type, so a swapped pair would compile
  // and report wrong counts.
  out.counters = NodeReport{report.nodes_created, report.nodes_updated, report.nodes_skipped};
  return out;
}

// Leaves `warnings` empty, so the dict of a relationship load has no "warnings" key.
OperationReport OperationReport::from_load(const ConnectionOperationReport& report) {
  OperationReport out;
  out.operation = report.operation;
  out.timestamp = report.timestamp;
  out.processing_time_ms = report.processing_time_ms;
  out.errors = report.errors;
  out.counters = ConnectionReport{report.connections_created, report.connections_skipped,
                                  report.property_fields_tracked};
  return out;
}

// Counter and history move together but part ways once the history is full: after twelve calls on
// a fresh handle the index is 12, while the deque holds the third to the twelfth report.
void KnowledgeGraphHandle::record_report(OperationReport report) {
  ++last_operation_index;
  report_history.push_back(std::move(report));
  while (report_history.size() > kReportHistoryCapacity) report_history.pop_front();
}

namespace {

void put_counters(PyObject* dict, const NodeReport& c) {
  dict_set(dict, "nodes_created", py_u64(c.nodes_created));
  dict_set(dict, "nodes_updated", py_u64(c.nodes_updated));
  dict_set(dict, "nodes_skipped", py_u64(c.nodes_skipped));
}

void put_counters(PyObject* dict, const ConnectionReport& c) {
  dict_set(dict, "connections_created", py_u64(c.connections_created));
  dict_set(dict, "connections_skipped", py_u64(c.connections_skipped));
  dict_set(dict, "property_fields_tracked", py_u64(c.property_fields_tracked));
}

// is_aggregation is left out here because its key comes after processing_time_ms, which
// operation_report_dict writes later.
void put_counters(PyObject* dict, const CalculationReport& c) {
  dict_set(dict, "expression", make_str(c.expression));
  dict_set(dict, "nodes_processed", py_u64(c.nodes_processed));
  dict_set(dict, "nodes_updated", py_u64(c.nodes_updated));
  dict_set(dict, "nodes_with_errors", py_u64(c.nodes_with_errors));
}

}  // namespace

// Python dicts keep insertion order, so the order of these steps is the key order callers see.
PyRef operation_report_dict(const OperationReport& report) {
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "operation", make_str(report.operation));
  dict_set(dict.get(), "timestamp", make_str(report_timestamp_text(report.timestamp)));
  // The generic lambda is compiled for every alternative of the variant, so a new kind of counters
  // does not build until it has a put_counters overload.
  std::visit([&](const auto& counters) { put_counters(dict.get(), counters); }, report.counters);
  dict_set(dict.get(), "processing_time_ms", checked(PyFloat_FromDouble(report.processing_time_ms)));
  if (const auto* calc = std::get_if<CalculationReport>(&report.counters)) {
    dict_set(dict.get(), "is_aggregation", py_bool(calc->is_aggregation));
  }
  if (report.has_errors()) {
    // A list of preset size starts with null slots, and all must be filled before Python code sees
    // it. PyList_SET_ITEM steals the reference, hence release(). If make_str throws midway, the
    // list is freed with its remaining slots null, which CPython allows.
    PyRef errors = checked(PyList_New(static_cast<Py_ssize_t>(report.errors.size())));
    for (std::size_t i = 0; i < report.errors.size(); ++i) {
      PyList_SET_ITEM(errors.get(), static_cast<Py_ssize_t>(i),
                      make_str(report.errors[i]).release());
    }
    dict_set(dict.get(), "errors", std::move(errors));
  }
  if (!report.warnings.empty()) {
    PyRef warnings = checked(PyList_New(static_cast<Py_ssize_t>(report.warnings.size())));
    for (std::size_t i = 0; i < report.warnings.size(); ++i)
      PyList_SET_ITEM(warnings.get(), static_cast<Py_ssize_t>(i),
                      make_str(report.warnings[i]).release());
    dict_set(dict.get(), "warnings", std::move(warnings));
  }
  // Present in every dict, unlike "errors", so callers can test it without looking for that key.
  // Warnings alone leave it false.
  dict_set(dict.get(), "has_errors", py_bool(report.has_errors()));
  return dict;
}

namespace {

PyRef last_report(PyObject* self) {
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  // back() on an empty deque is undefined, so this check has to come first.
  if (handle.report_history.empty()) return checked(PyDict_New());
  return operation_report_dict(handle.report_history.back());
}

PyRef report_history(PyObject* self) {
  SharedBorrow borrow(self);
  const KnowledgeGraphHandle& handle = handle_of(self);
  // Starts empty and grows by appending, so a report that fails to convert leaves no null slot
  // behind. PyList_Append takes its own reference, and `dict` releases the other one.
  PyRef list = checked(PyList_New(0));
  for (const OperationReport& report : handle.report_history) {
    PyRef dict = operation_report_dict(report);
    if (PyList_Append(list.get(), dict.get()) < 0) throw_pending();
  }
  return list;
}

// May exceed the length of report_history(). A derived handle continues from its source's number,
// a copy() starts at 0.
PyRef operation_index(PyObject* self) {
  SharedBorrow borrow(self);
  return py_u64(handle_of(self).last_operation_index);
}

const PyMethodDef kKgReportsMethods[] = {
    method_noargs<&last_report>("last_report",
                                "last_report($self)\n--\n\n"
                                "Return the report of the most recent recorded operation as a "
                                "dict, or an empty dict when none was recorded."),
    method_noargs<&operation_index>("operation_index",
                                    "operation_index($self)\n--\n\n"
                                    "Return how many operations have recorded a report on this "
                                    "graph handle and the handles it was derived from."),
    method_noargs<&report_history>("report_history",
                                   "report_history($self)\n--\n\n"
                                   "Return the reports of the last 10 recorded operations, "
                                   "oldest first."),
};

const MethodBlock kReportsBlock{kKgReportsMethods, {}, {}};

}  // namespace

// Submitted with the same priority as the block that holds cypher(), so the priority alone does
// not order the two.
TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kReportsBlock,
                           block_priority(BlockOrder::KgCore))

}  // namespace tovlex::py
