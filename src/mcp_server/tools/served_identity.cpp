#include "mcp_server/tools/served_identity.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/schema_overview.h"

namespace tovlex::mcp_server {

namespace {

// " · file saved {time}" for a fingerprint that carries a modification time (a file, or the
// CURRENT pointer of a disk graph directory); empty otherwise.
std::string file_saved_part(const GraphFingerprint& stamp) {
  const FileStamp* file = std::get_if<FileStamp>(&stamp);
  if (const auto* dir = std::get_if<DirWithCurrent>(&stamp)) file = &dir->current;
  if (file == nullptr) return {};
  const SystemTime mtime{std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(file->mtime_seconds))};
  return fmt::format(" · file saved {}", utc_timestamp(mtime));
}

}  // namespace

std::string unsaved_state_text(const ServedGraph& served) {
  if (!served.holds_unsaved_writes()) return "clean";
  std::string text = "unsaved changes";
  if (!served.is_dirty()) {
    text += " (no graph file yet: save_graph_as keeps them)";
  } else if (served.lease_held_since) {
    text += fmt::format(" — lease held since {}", utc_timestamp(*served.lease_held_since));
  }
  if (served.rebuild_waits_for_save) {
    text += "; files it is built from changed, and the rebuild waits until they are saved";
  }
  return text;
}

std::string CypherIdentity::build(const ServedGraph& served) {
  return build(served, std::chrono::system_clock::now());
}

std::string CypherIdentity::build(const ServedGraph& served, SystemTime now) {
  return fmt::format("\n\n— active graph: {} · built {} ({} ago){} · load {} · {}",
                     served.root ? *served.root : std::string("(in-memory)"),
                     utc_timestamp(served.built_at), ago_text(served.built_at, now),
                     file_saved_part(served.current_stamp()), served.load_count,
                     unsaved_state_text(served));
}

std::optional<std::string> graph_ready_summary(const ServedGraph& served) {
  return graph_ready_summary(served, std::chrono::system_clock::now());
}

std::optional<std::string> graph_ready_summary(const ServedGraph& served, SystemTime now) {
  if (!served.graph) return std::nullopt;
  SchemaOverview overview = schema_overview(*served.graph);
  if (overview.node_count == 0) return std::nullopt;
  std::vector<NodeTypeOverview>& types = overview.node_types;
  std::sort(types.begin(), types.end(), [](const NodeTypeOverview& a, const NodeTypeOverview& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
  std::string biggest;
  for (std::size_t i = 0; i < types.size() && i < 4; ++i) {
    if (i > 0) biggest.append(", ");
    biggest.append(fmt::format("{} {}", types[i].count, types[i].name));
  }
  const std::string status =
      fmt::format("{} · load {} · {}.", file_saved_part(served.current_stamp()), served.load_count,
                  unsaved_state_text(served));
  const std::string provenance =
      served.root ? fmt::format(" · root {} · built {} ago{}", *served.root,
                                ago_text(served.built_at, now), status)
                  : fmt::format(" · built {} ago{}", ago_text(served.built_at, now), status);
  std::string out = fmt::format(
      "Graph ready: {} nodes ({}) · {} edges.{} Start with graph_overview() → cypher_query for "
      "structure (definitions, callers, types, counts, paths); use grep for literal text only. If "
      "graph_overview/cypher_query aren't in your loaded tools, search your tool registry for "
      "'cypher' or 'graph_overview' and load them before falling back to grep — they are always "
      "registered.",
      overview.node_count, biggest, overview.edge_count, provenance);
  if (served.revs && served.revs->size() == 1) {
    out.append(fmt::format(
        " Code graph at revision '{}' (a committed snapshot, not the working tree).",
        served.revs->front()));
  } else if (served.revs && served.revs->size() > 1) {
    out.append(fmt::format(
        " Multi-rev graph spanning {} revisions: {}. UNSCOPED queries span ALL revs (they "
        "over-count) — scope with `WHERE '<rev>' IN n.revs` (head only: `WHERE '{}' IN n.revs`); "
        "for deltas use `CALL rev_diff({{from: '<rev>', to: '<rev>'}})`.",
        served.revs->size(), fmt::join(*served.revs, ", "), served.revs->back()));
  }
  return out;
}

}  // namespace tovlex::mcp_server
