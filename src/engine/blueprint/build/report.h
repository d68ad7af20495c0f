// What one blueprint build reports: warnings and errors in order of arrival, the nodes written
// per type, the input rows offered and the relationships counted per relationship type, and
// the provisional stub nodes removed after the build.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovlex::blueprint {

struct BuildReport {
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  // Maps iterate in ascending byte order of their keys.
  std::map<std::string, std::uint64_t> nodes_by_type;
  std::map<std::string, std::uint64_t> edge_input_rows;
  std::map<std::string, std::uint64_t> edges_by_type;
  std::uint64_t purged_provisional = 0;
};

// The load report text (empty when `verbose` is off): a line per node type, a line per
// relationship type with the rows its input offered beyond the relationships counted, and the
// totals.
std::string progress_report(const BuildReport& report, bool verbose);

// Whether the build writes its timing lines to standard error: TOVLEX_BLUEPRINT_PROFILE is set
// to valid text (the empty text and "0" included).
bool profile_switch();

}  // namespace tovlex::blueprint
