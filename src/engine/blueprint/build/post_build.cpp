// The steps after the build: provisional stubs purged on request, declared secondary labels
// stamped, the blueprint's ontology installed, audited and gated, and the relationship counts
// taken from the graph.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "engine/blueprint/build/stages.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/ontology_document.h"
#include "engine/graph/schema/ontology_install.h"
#include "engine/languages/cypher/executor/procedures/rule_procedures.h"
#include "engine/mutation/bulk/provisional_purge.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"

namespace tovlex::blueprint {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, so a step that takes less than one reports 0. The steady clock
// keeps a change of the system time from distorting the figure.
std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Two names A and B give ["A", "B"], and no names give []. The names go in as they are, without
// escaping.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  return out + "]";
}

// Works through the specifications in job order and ends at the first label collision, which
// leaves the labels of earlier specifications on their nodes. A type without nodes costs a
// warning, not the build.
std::optional<std::string> stamp_labels(DirGraph& graph, const JobList& jobs,
                                        BuildReport& report) {
  for (const SpecEntry* e : jobs) {
    const std::vector<std::string>& labels = e->spec.labels;
    if (labels.empty()) continue;
    // The keys of the whole list are worked out before a single name is interned, so a collision
    // in one label keeps the other labels of this specification out of the interner too.
    auto keys = graph.interner.keys_for_names(std::span<const std::string>(labels));
    if (auto* collision = std::get_if<InternerCollision>(&keys))
      return fmt::format("node '{}': labels: {}", e->type_name, collision->message());
    for (const std::string& l : labels) graph.interner.intern(l);
    std::optional<NodeList> nodes = graph.nodes_of_type(e->type_name);
    if (!nodes || nodes->size() == 0) {
      report.warnings.push_back(
          fmt::format("node '{}': declares labels {} but the build produced no nodes of that type",
                      e->type_name, quoted_list(labels)));
      continue;
    }
    // One list of the type's nodes, taken before the first label goes on, serves all of its
    // labels.
    const std::vector<std::uint32_t> members = nodes->to_vec();
    for (InternedKey key : std::get<std::vector<InternedKey>>(keys)) graph.add_labels(members, key);
  }
  return std::nullopt;
}

// Reads, parses, installs, then audits; each step needs the result of the one before. A message
// from the audit or the gate comes after the declaration is installed, and nothing here takes it
// out of the graph again.
std::optional<std::string> apply_ontology(DirGraph& graph, const std::string& written,
                                          const std::string& base_dir, BuildReport& report) {
  // A path that starts with a slash is used as written, and other paths are taken relative to
  // base_dir. The empty check must come first because the next test reads character 0.
  const std::string path =
      !written.empty() && written[0] == '/' ? written : join_path(base_dir, written);
  std::string reason;
  const int fd = open_regular_input(path, reason);
  if (fd < 0) return fmt::format("ontology: cannot read {}: {}", path, reason);
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has delivered nothing, so it is simply repeated. Short reads
    // are fine as well: the loop appends what came and ends only at a count of 0.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno and so change the reason given in the
      // message.
      const int err = errno;
      ::close(fd);
      return fmt::format("ontology: cannot read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto parsed = ontology_from_json(text);
  if (auto* message = std::get_if<std::string>(&parsed))
    return fmt::format("ontology {}: {}", path, *message);
  auto installed = ontology::install_declaration(graph, std::move(std::get<OntologyStore>(parsed)));
  if (auto* message = std::get_if<std::string>(&installed)) return std::move(*message);
  for (const std::string& w : std::get<std::vector<std::string>>(installed))
    report.warnings.push_back(fmt::format("ontology: {}", w));

  std::vector<cypher::ScorecardRow> rows;
  // The audit reports failure by throwing, while the build stages return a message, so the
  // exception is turned into one here.
  try {
    rows = cypher::ontology_audit(graph, cypher::AuditAxis::None);
  } catch (const EngineError& failure) {
    return failure.message();
  }
  std::vector<std::string> gate;
  for (const cypher::ScorecardRow& row : rows) {
    // A rule with exemptions but no violations goes on, so that the exemptions can still be
    // reported.
    if (row.violations == 0 && row.exempted == 0) continue;
    const std::string suffix =
        row.exempted > 0 ? fmt::format(" (+{} exempted)", row.exempted) : std::string();
    // With violations 3, total 200, pct 1.5 and exempted 2, the line ends in "3/200 (1.5%)
    // violations (+2 exempted)".
    const std::string line = fmt::format("{} {}: {}/{} ({:.1f}%) violations{}", row.entity_kind,
                                         row.rule, row.violations, row.total, row.pct, suffix);
    // Only an Error rule with real violations stops the build. One that has exemptions alone
    // becomes a warning, and Advisory rows leave no trace in the report.
    switch (row.severity) {
      case EnforcementLevel::Advisory: break;
      case EnforcementLevel::Warn:
        report.warnings.push_back(fmt::format("ontology: {}", line));
        break;
      case EnforcementLevel::Error:
        if (row.violations > 0) gate.push_back(line);
        else report.warnings.push_back(fmt::format("ontology: {}", line));
        break;
    }
  }
  // Decided after the loop, so one message lists all the failing rules and the warnings of the
  // other rows are already in the report.
  if (gate.empty()) return std::nullopt;
  std::string lines;
  for (const std::string& l : gate) {
    if (!lines.empty()) lines += "\n  ";
    lines += l;
  }
  return fmt::format(
      "ontology gate failed — {} contract(s) violated:\n  {}\nFix the data (or lower the "
      "declaration's enforcement) and rebuild; drill into each rule with the matching CALL "
      "procedure (node_property_violation for node properties, edge_property_violation for edge "
      "properties, or e.g. type_domain_violation).",
      gate.size(), lines);
}

}  // namespace

// The order matters: purging first keeps stubs from being labelled or audited, and stamping before
// the ontology lets the audit see the declared labels. An early return leaves edges_by_type as the
// caller passed it.
std::optional<std::string> post_build(DirGraph& graph, const Blueprint& bp,
                                      const std::string& base_dir, const JobList& jobs,
                                      BuildReport& report, bool profile) {
  if (bp.settings.auto_purge) {
    const Clock::time_point t = Clock::now();
    const bulk::ProvisionalPurgeCounts purged = bulk::purge_provisional(graph);
    report.purged_provisional = purged.nodes_purged;
    if (profile)
      std::fputs(fmt::format("  purge_provisional: {} ms ({} purged)\n", ms_since(t),
                             purged.nodes_purged)
                     .c_str(),
                 stderr);
  }
  const Clock::time_point t = Clock::now();
  if (auto failed = stamp_labels(graph, jobs, report)) return failed;
  if (profile)
    std::fputs(fmt::format("  stamp_declared_labels: {} ms\n", ms_since(t)).c_str(), stderr);
  if (bp.ontology)
    if (auto failed = apply_ontology(graph, *bp.ontology, base_dir, report)) return failed;

  // Replaces whatever the map held, so types that are no longer in the graph do not linger in the
  // report.
  report.edges_by_type.clear();
  for (const auto& [type, count] : *graph.edge_type_counts())
    report.edges_by_type.insert_or_assign(type, count);
  return std::nullopt;
}

}  // namespace tovlex::blueprint
