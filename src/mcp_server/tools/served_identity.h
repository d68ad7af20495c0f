// The texts that tell an agent which graph answered: the identity footer of every Cypher
// result, the unsaved-changes state, and the graph-ready summary sent after a workspace graph
// was activated or built. All are computed from the served graph on demand and change nothing.
#pragma once

#include <optional>
#include <string>

#include "mcp_server/tools/state.h"

namespace tovlex::mcp_server {

// The identity part of a Cypher result: the footer, and the staleness warning when there is one.
struct CypherIdentity {
  std::string footer;
  std::optional<std::string> rebuild_warning;

  // "\n\n— active graph: {path} · built {time} ({age} ago)[ · file saved {time}] · load {n} ·
  // {state}". The caller holds the read lock of `served`.
  static std::string build(const ServedGraph& served);
  static std::string build(const ServedGraph& served, SystemTime now);
};

// "clean", "unsaved changes — lease held since {time}" or "unsaved changes".
std::string unsaved_state_text(const ServedGraph& served);

// "Graph ready: {} nodes ({the four biggest types}) · {} edges. ..." with the provenance and the
// revisions note; none when the graph has no nodes. The caller holds the lock of `served`.
std::optional<std::string> graph_ready_summary(const ServedGraph& served);
std::optional<std::string> graph_ready_summary(const ServedGraph& served, SystemTime now);

}  // namespace tovlex::mcp_server
