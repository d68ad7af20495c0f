// Opening a graph file or disk graph directory into the served-graph state, and keeping it in
// step with the file on disk: the open and install, the re-read of a changed file before each
// tool, and the staleness warning an agent sees when the served graph is behind its file or
// workspace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/graph/storage/graph_backend.h"
#include "mcp_server/tools/served_identity.h"
#include "mcp_server/tools/state.h"

namespace tovlex::mcp_server {

inline constexpr std::string_view kGraphReloadTarget = "tovlex_mcp_server::tools::graph_reload";
inline constexpr std::string_view kBootTarget = "tovlex_mcp_server::boot";

// How long an open waits for the writer lease of a new path or an unpublished directory.
inline constexpr std::chrono::seconds kOpenLeaseWait{30};
// How long after a failed re-read a changed file is tried again.
inline constexpr std::chrono::seconds kReloadRetryDelay{5};

// When the new graph may replace the served one, checked under the write lock of `served` just
// before the install (and so atomically with it).
struct InstallCondition {
  // The served graph must hold no unsaved changes.
  bool require_clean = false;
  // The served graph must still be the one with this load_count.
  std::optional<std::uint64_t> load_count;
};

struct OpenGraphResult {
  bool created = false;    // the open made a new, empty graph at the path
  bool installed = false;  // false only when the install condition did not hold
};

// Opens (or, with a storage mode, creates) the graph at `path` and installs it as the served
// graph: the save binding (none for an existing graph on a read-only server), the writer lease
// of a new path or unpublished directory (waited for up to 30 s), the embedder and manifest
// ontology, and fresh re-read bookkeeping. A re-open of the served path keeps its binding and
// lease. Throws quillet::Error ("tovlex writer lease failed: ...", "tovlex graph open/create
// failed: ...") and then changes nothing; when `condition` does not hold the opened graph is
// dropped, its lease released, and nothing changes either.
OpenGraphResult open_graph_path(const GraphState& state, const std::string& path,
                                std::optional<StorageMode> mode,
                                const InstallCondition& condition = {});

// The served graph had unsaved changes; nothing was opened or replaced.
struct KeptUnsavedChanges {};

// Replaces the served graph by the one at `path` unless the served graph holds unsaved changes.
// The test and the install are one step: the refresh gate keeps other re-reads and rebuilds
// out, and the test is repeated under the write lock of `served` right before the install, so a
// write committed while the new graph was being opened is never thrown away.
std::variant<OpenGraphResult, KeptUnsavedChanges> open_graph_path_unless_dirty(
    const GraphState& state, const std::string& path, std::optional<StorageMode> mode);

// The single-graph start: opens or creates `path` (a missing path without a storage mode is an
// error) and logs "graph ready" with `path` and `disposition` ("created" or "opened"). Throws
// the open's quillet::Error, which stops the start as it is.
OpenGraphResult boot_single_graph(const GraphState& state, const std::string& path,
                                  std::optional<StorageMode> mode);

// A directory that holds no regular CURRENT file. Anything else (no such path, not a
// directory) is not.
bool is_unpublished_directory(const std::string& path);
// A regular file, or a directory holding a regular CURRENT file.
bool is_watchable_path(const std::string& path);
// Sets `watched_path` to `path` when it is watchable, else to none (after a save or save-as).
void disk_graph_current_path(ServedGraph& served, const std::string& path);

// Attaches the server's embedder to `graph` and installs the manifest ontology on it. True when
// a manifest ontology is configured, whatever the outcome of installing it (a refusal is
// logged).
bool materialize_manifest_ontology(const GraphState& state, Arc<DirGraph>& graph,
                                   std::shared_ptr<EmbeddingModel>& embedder);

struct GraphCounts {
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
};
// The node and edge counts of the served graph; none when no graph is served.
std::optional<GraphCounts> active_graph_counts(const GraphState& state);
// Whether the served graph has a node type of exactly this name; false for the engine's own skill
// and recipe types, and false when no graph is served.
bool active_graph_has_node_type(const GraphState& state, std::string_view name);

// ---- the refresh of the graph-file modes ----

// What the refresh compares: the watched path, the served fingerprint, and whether the graph
// holds unsaved changes. None when no graph is served or it has no watched path.
struct ServedSnapshot {
  std::string watched_path;
  GraphFingerprint stamp;
  bool dirty = false;
  std::uint64_t load_count = 0;
};
std::optional<ServedSnapshot> served_snapshot(const GraphState& state);
// The fingerprint of `path` now; none (logged at debug level) when it cannot be taken.
std::optional<GraphFingerprint> stat_served_graph(const std::string& path);
// Whether a re-read of a file with fingerprint `fresh` may be tried now: not while it is the
// fingerprint a re-read already failed on, and not within 5 s of a failure (a clock that went
// back counts as not yet).
bool served_file_changed(const GraphState& state, const GraphFingerprint& fresh);
// The graph-file branch of GraphState::refresh_before_tool.
void refresh_served_file(const GraphState& state);

// ---- staleness ----

// The warning that the served graph is behind its workspace or file, or none.
std::optional<std::string> served_file_warning(const GraphState& state);
// `text`, then two line feeds and the warning when there is one.
std::string append_served_file_warning_text(const GraphState& state, std::string text);
// For a Cypher result: when there is a warning, `identity.rebuild_warning` becomes it and it is
// appended to `text` after two line feeds.
void append_served_file_warning(const GraphState& state, std::string& text,
                                CypherIdentity& identity);

}  // namespace tovlex::mcp_server
