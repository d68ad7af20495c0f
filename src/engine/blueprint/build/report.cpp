/*
 * Turns the counts of a finished build into text and reads the switch for timing lines. The
 * relationship lines walk edge_input_rows and look each type up in edges_by_type, so post_build
 * must have filled that map first.
 */
#include "engine/blueprint/build/report.h"

#include <fmt/format.h>

#include "engine/util/env.h"

namespace tovlex::blueprint {

bool profile_switch() {
  std::optional<std::string> v = env_string("TOVLEX_BLUEPRINT_PROFILE");
  return v && trim_unicode_space(*v).has_value();
}

std::string progress_report(const BuildReport& report, bool verbose) {
  if (!verbose) return {};
  std::string out = "Loading blueprint...\n";
  std::uint64_t nodes = 0;
  for (const auto& [type, n] : report.nodes_by_type) {
    out += fmt::format("  {}: {} nodes\n", type, n);
    nodes += n;
  }
  std::uint64_t rows = 0;
  for (const auto& [type, r] : report.edge_input_rows) {
    auto it = report.edges_by_type.find(type);
    // A type whose rows left no relationship in the graph counts as 0: 12 rows then read "0 edges
    // (12 input rows, 12 deduped)".
    std::uint64_t e = it == report.edges_by_type.end() ? 0 : it->second;
    if (e == r) out += fmt::format("  [{}]: {} edges\n", type, e);
    else out += fmt::format("  [{}]: {} edges ({} input rows, {} deduped)\n", type, e, r, r > e ? r - e : 0);
    rows += r;
  }
  std::uint64_t edges = 0;
  // Sums the graph's types, including those that no input row was counted for, so the totals can
  // differ even where the lines above agree.
  for (const auto& [_, e] : report.edges_by_type) edges += e;
  if (edges == rows) {
    out += fmt::format("Loaded {} nodes ({} types), {} edges ({} types)\n", nodes,
                       report.nodes_by_type.size(), edges, report.edge_input_rows.size());
  } else {
    out += fmt::format("Loaded {} nodes ({} types), {} edges ({} types) \u2014 {} input rows, {} deduped\n",
                       nodes, report.nodes_by_type.size(), edges, report.edge_input_rows.size(),
                       rows, rows > edges ? rows - edges : 0);
  }
  if (report.purged_provisional != 0)
    out += fmt::format("  auto_purge: dropped {} unpromoted provisional stub node(s)\n",
                       report.purged_provisional);
  return out;
}

}  // namespace tovlex::blueprint
