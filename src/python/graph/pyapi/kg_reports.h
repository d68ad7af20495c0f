// The operation reports a handle keeps: what a data-changing call did, the newest ten of them,
// and a counter of every report recorded over the handle's lineage.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "engine/mutation/bulk/reports.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// Counters of an operation that created, updated or skipped nodes.
struct NodeReport {
  std::uint64_t nodes_created = 0;
  std::uint64_t nodes_updated = 0;
  std::uint64_t nodes_skipped = 0;
};

// Counters of an operation that created relationships.
struct ConnectionReport {
  std::uint64_t connections_created = 0;
  std::uint64_t connections_skipped = 0;
  std::uint64_t property_fields_tracked = 0;
};

// Counters of a stored count or calculation.
struct CalculationReport {
  std::string expression;
  std::uint64_t nodes_processed = 0;
  std::uint64_t nodes_updated = 0;
  std::uint64_t nodes_with_errors = 0;
  bool is_aggregation = false;
};

struct OperationReport {
  std::string operation;
  std::chrono::system_clock::time_point timestamp;
  double processing_time_ms = 0.0;
  std::vector<std::string> errors;
  // What was written but should be known (a node load's kind changes).
  std::vector<std::string> warnings;
  std::variant<NodeReport, ConnectionReport, CalculationReport> counters;

  // Everything a node load reported, in the history's form.
  static OperationReport from_load(const NodeOperationReport& report);
  // A relationship load keeps its created and skipped counts and the tracked property fields;
  // updates and vivified stubs belong to the load's own result dict only.
  static OperationReport from_load(const ConnectionOperationReport& report);

  bool has_errors() const noexcept { return !errors.empty(); }
};

// The history holds this many reports; older ones are dropped as new ones arrive.
inline constexpr std::size_t kReportHistoryCapacity = 10;

// The dict last_report and report_history give for one report: operation, timestamp, the
// counters of its kind, processing_time_ms, [is_aggregation,] [errors,] [warnings,] has_errors.
PyRef operation_report_dict(const OperationReport& report);

}  // namespace tovlex::py
