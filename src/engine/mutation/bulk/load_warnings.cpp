/*
 * Turns the counts and error lists of a finished load's report into the texts shown to the user.
 * Both public functions only read the report and append to a fresh list, errors first and then
 * merged rows, so the order is stable and a report with nothing to tell gives an empty list. The
 * wording for repeated ids and pairs comes from repeated_pairs.h.
 */
#include "engine/mutation/bulk/load_warnings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/mutation/bulk/repeated_pairs.h"

namespace tovlex::bulk {

namespace {

// " e1; e2" or "" when there are no errors.
std::string error_detail(const std::vector<std::string>& errors) {
  if (errors.empty()) return {};
  // The leading space separates the errors from the full stop that ends the sentence before them:
  // errors e1 and e2 give "completed with errors. e1; e2".
  return " " + fmt::format("{}", fmt::join(errors, "; "));
}

}  // namespace

std::vector<std::string> node_load_warnings(const NodeOperationReport& report,
                                            std::string_view call, std::string_view label,
                                            bool with_errors) {
  std::vector<std::string> out;
  if (with_errors && report.has_errors()) {
    const std::string detail = error_detail(report.errors);
    // The total is rebuilt from the three counters: 3 created, 1 updated and 2 skipped read as "2
    // of 6 rows skipped". Skipped rows without any reported error add no message here.
    if (report.nodes_skipped != 0) {
      out.push_back(fmt::format(
          "{}: {} of {} rows skipped.{}", call, report.nodes_skipped,
          report.nodes_created + report.nodes_updated + report.nodes_skipped, detail));
    } else {
      out.push_back(fmt::format("{}: completed with errors.{}", call, detail));
    }
  }
  for (const std::string& w : report.warnings) out.push_back(fmt::format("{}: {}", label, w));
  if (report.rows_merged_into_earlier != 0)
    out.push_back(repeated_ids_warning(label, report.rows_merged_into_earlier,
                                       report.repeated_ids, report.repeated_ids_named));
  // Needs an updated node as well: a 'sum' load that only created nodes gets no such warning.
  if (report.sum_as_update && report.nodes_updated != 0)
    out.push_back(fmt::format(
        "{}: conflict_handling 'sum' updated {} node(s) as 'update' does: a node's properties "
        "take the row's values, they are not summed ('sum' adds up the properties of "
        "relationships only).",
        label, report.nodes_updated));
  return out;
}

std::vector<std::string> connection_load_warnings(const ConnectionOperationReport& report,
                                                  std::string_view label, bool with_errors) {
  std::vector<std::string> out;
  if (with_errors && report.has_errors()) {
    const std::string detail = error_detail(report.errors);
    if (report.connections_skipped != 0) {
      out.push_back(fmt::format(
          "{}: {} of {} rows skipped.{}", label, report.connections_skipped,
          report.connections_created + report.connections_updated + report.connections_skipped,
          detail));
    } else {
      out.push_back(fmt::format("{}: completed with errors.{}", label, detail));
    }
  }
  if (report.rows_merged_into_earlier != 0)
    out.push_back(repeated_pairs_warning(label, report.rows_merged_into_earlier,
                                         report.repeated_pairs, report.repeated_pairs_named,
                                         report.repeats_skipped));
  // Given whatever `with_errors` says, as are the merged rows above.
  if (report.stubs_vivified != 0)
    out.push_back(fmt::format(
        "{}: {} stub node(s) vivified for missing endpoints \u2014 call purge_provisional() to "
        "drop any left unpromoted.",
        label, report.stubs_vivified));
  return out;
}

}  // namespace tovlex::bulk
