// The result records of the bulk loaders: one for a node load, one for every relationship load.
//
// The engine cores fill them; the Python layer turns them into report dicts. The cores report a
// failure the user can act on (a missing column, a refused row, an unknown conflict mode) as one
// message text instead of a report; problems of single rows never end a call and are listed in
// `errors` instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex {

struct ConnectionBatchTotals;

struct NodeOperationReport {
  std::string operation = "add_nodes";
  // What was not written, in the order it arose: skipped-row summaries.
  std::vector<std::string> errors;
  // What was written but should be known: a column whose kind differs from the one the type
  // recorded for the property.
  std::vector<std::string> warnings;
  std::uint64_t nodes_created = 0;
  std::uint64_t nodes_updated = 0;
  // Rows without a usable id (missing or Null id cell). Rows a policy leaves alone are not here.
  std::uint64_t nodes_skipped = 0;
  // Rows whose id an earlier row of this load gave, and so were merged into the node that row
  // made or updated; the ids so repeated, and the first of them in the order of the rows that
  // repeated them.
  std::uint64_t rows_merged_into_earlier = 0;
  std::uint64_t repeated_ids = 0;
  std::vector<Value> repeated_ids_named;
  // The load asked for 'sum', which nodes take as 'update'.
  bool sum_as_update = false;
  // Time the batch spent writing, in milliseconds; checks and preparation are not included.
  double processing_time_ms = 0.0;
  std::chrono::system_clock::time_point timestamp;

  bool has_errors() const noexcept { return !errors.empty() || nodes_skipped > 0; }
};

struct ConnectionOperationReport {
  std::string operation = "add_connections";
  std::vector<std::string> errors;
  std::uint64_t connections_created = 0;
  std::uint64_t connections_updated = 0;
  // Rows that produced no relationship: a Null id, an endpoint that could not be found or
  // created, or a failed add.
  std::uint64_t connections_skipped = 0;
  // Provisional nodes created for endpoint ids that did not exist.
  std::uint64_t stubs_vivified = 0;
  // Distinct property names the load saw with at least one non-null value.
  std::uint64_t property_fields_tracked = 0;
  // Rows that joined a pair of nodes an earlier row of this load joined, and so were merged
  // into that row's relationship; the pairs so joined, and the first of them by their endpoint
  // ids (source, target) in the order of the rows that repeated them.
  std::uint64_t rows_merged_into_earlier = 0;
  std::uint64_t repeated_pairs = 0;
  std::vector<std::pair<Value, Value>> repeated_pairs_named;
  // Under 'skip' the rows that repeat a pair were skipped (and counted so), not merged.
  bool repeats_skipped = false;
  // The first pairs (source id, target id) whose rows merged into a relationship that was
  // there before them: one of this load's, or one stored before it.
  std::vector<std::pair<Value, Value>> merged_pairs_named;
  double processing_time_ms = 0.0;
  std::chrono::system_clock::time_point timestamp;

  // A report stamped now, its counts taken from the batch totals; stubs 0, no errors.
  static ConnectionOperationReport create(std::string operation, const ConnectionBatchTotals& stats,
                                          std::uint64_t skipped, double seconds);
  // The same report carrying `errors` (an empty list leaves the report as it is).
  ConnectionOperationReport with_errors(std::vector<std::string> errors) &&;

  bool has_errors() const noexcept { return !errors.empty() || connections_skipped > 0; }
};

// A report, or the message that ended the call.
using NodeUpsertResult = std::variant<NodeOperationReport, std::string>;
using ConnectionUpsertResult = std::variant<ConnectionOperationReport, std::string>;

// The report timestamp as RFC 3339 text in UTC: "2024-05-01T12:30:00+00:00", with a fraction of
// 3, 6 or 9 digits only when the sub-second part is not zero.
std::string report_timestamp_text(std::chrono::system_clock::time_point t);

}  // namespace tovlex
