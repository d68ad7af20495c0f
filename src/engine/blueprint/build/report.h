// What one blueprint build reports: warnings and errors in order of arrival, the nodes written
// per type, the input rows offered and the relationships counted per relationship type, and
// the provisional stub nodes removed after the build.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex::blueprint {

// The rows of one relationship table that joined a pair of nodes an earlier row joined, with
// the first such pairs by their endpoint ids.
struct RepeatedEdgeRows {
  std::uint64_t rows = 0;
  std::vector<std::pair<Value, Value>> named;
};
inline constexpr std::size_t kNamedRepeatedPairs = 10;

struct BuildReport {
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  // Maps iterate in ascending byte order of their keys.
  std::map<std::string, std::uint64_t> nodes_by_type;
  std::map<std::string, std::uint64_t> edge_input_rows;
  std::map<std::string, std::uint64_t> edges_by_type;
  std::uint64_t purged_provisional = 0;
  // Keyed by "[Source] -[TYPE]-> Target".
  std::map<std::string, RepeatedEdgeRows> repeated_edge_rows;
};

// The load report text (empty when `verbose` is off): a line per node type, a line per
// relationship type with the rows its input offered beyond the relationships counted, and the
// totals.
std::string progress_report(const BuildReport& report, bool verbose);

// Whether the build writes its timing lines to standard error: TOVLEX_BLUEPRINT_PROFILE is set
// to valid text (the empty text and "0" included).
bool profile_switch();

}  // namespace tovlex::blueprint
