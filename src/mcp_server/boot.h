// Boot of the served mode: what each mode opens, creates or initialises before the tools are
// registered (the single graph, the initial workspace graph of the watch and vault modes, the
// framework workspace of the two workspace modes), the server's source roots, and the note that
// tells agents which declared source roots are not searched.
//
// Opening a graph and building a workspace graph belong to the served-graph state; the boot
// reaches them through the two callbacks of ServedModeHooks, so it runs the same way over the
// real state and over a test's stand-in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/storage/graph_backend.h"
#include "mcp_server/extensions.h"
#include "quillet/server/builtin_tools.h"
#include "quillet/workspace/activation.h"

namespace tovlex::mcp_server {

inline constexpr std::string_view kBootLogTarget = "tovlex_mcp_server::boot";

// Present only when at least one declared source root did not resolve.
struct SourceRootReport {
  std::vector<std::pair<std::string, std::string>> unresolved;  // (declared text, joined path)
  std::size_t resolved = 0;
};

// The manifest's declared roots that resolve (canonical); the others are warned about and put in
// `report` (replacing what it held) when there is at least one.
std::vector<std::string> resolve_declared_source_roots(const Manifest& manifest,
                                                       std::optional<SourceRootReport>& report);

// The instructions note of a report: which source roots the source tools do not search.
std::string source_root_note(const SourceRootReport& report);

// The note as the instructions (none, or only white space), else after them and a blank line.
std::string attach_instructions_note(const std::optional<std::string>& instructions,
                                     const std::string& note);

struct ServedModeHooks {
  // Opens or creates the single graph at `path` (the storage mode given: a missing path is
  // created in it). Gives true when it created the graph. Throws Error; its text begins
  // "tovlex graph open/create failed: ". It logs "graph ready" with the disposition.
  std::function<bool(const std::string& path, std::optional<StorageMode> storage)> open_graph;
  // Builds and installs the initial graph of a watch or vault root. Throws Error. A watch server
  // without one does not start; a vault without one serves its files (its own producer is not
  // linked in yet).
  std::function<void(const std::string& root)> build_workspace_graph;
  // Attached to the framework workspace of the workspace modes.
  std::shared_ptr<const quillet::ActivationTransaction> activation_transaction;
};

struct BootedMode {
  // The source roots, the unresolved ones and the workspace, for the framework's tools.
  quillet::BuiltinToolOptions tools;
  std::optional<SourceRootReport> report;
  quillet::WorkspaceHandle workspace;  // the workspace modes only
  // The graph path the single-graph mode serves (canonical unless it was just created).
  std::optional<std::string> graph_path;
};

// Throws Error: the open error as it is, "workspace init failed", "local-workspace init failed",
// "initial workspace graph build failed", "workspace.sandbox_root is not usable" (over its reason), or the
// I/O error of a directory that cannot be canonicalised.
BootedMode boot_served_mode(const BootConfig& boot, const Cli& cli, const ServedModeHooks& hooks);

// Installs the grep-result hook (replacing any earlier one) and, with a report, adds its note to
// `instructions`.
void install_source_tool_hooks(BootedMode& booted, std::optional<std::string>& instructions,
                               quillet::ResultHook grep_hook);

}  // namespace tovlex::mcp_server
