// The report dicts the loaders return, and the warnings that go with them.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "engine/mutation/bulk/reports.h"
#include "python/binding/py_ref.h"
#include "python/graph/pyapi/loading_frames.h"

namespace tovlex::py {

// {"operation", "timestamp", "nodes_created", "nodes_updated", "nodes_skipped",
//  "processing_time_ms", ["errors",] "has_errors"}
PyRef node_report_dict(const NodeOperationReport& report);
// node_report_dict, warning about skipped rows or errors in mode Warn, and about rows merged
// into an earlier row's node in every mode.
PyRef add_nodes_report_dict(const NodeOperationReport& report, const std::string& node_type,
                            OnInvalid mode);
// Warns about the rows of a node load merged into an earlier row's node, if there are any.
void warn_merged_node_rows(const NodeOperationReport& report, std::string_view label);

// {"operation", "timestamp", "connections_created", "connections_updated", "connections_skipped",
//  "stubs_vivified", "property_fields_tracked", "processing_time_ms", ["errors",] "has_errors"}
PyRef connection_report_dict(const ConnectionOperationReport& report);
// connection_report_dict, warning about skipped rows or errors in mode Warn, and about created
// stub nodes in every mode.
PyRef relationships_report_dict(const ConnectionOperationReport& report,
                                const std::string& connection_type, OnInvalid mode);

}  // namespace tovlex::py
