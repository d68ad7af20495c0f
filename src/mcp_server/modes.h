// What the graph server serves: one graph, a source root, a workspace of repositories, a local
// workspace, a watched directory, a Markdown vault or nothing but the manifest's source roots;
// how that mode is chosen from the command line and the manifest; and the extension point
// through which a program that embeds the server injects its own workspace-graph producer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/recipes/catalog.h"
#include "engine/util/arc.h"
#include "mcp_server/server_cli.h"
#include "quillet/server/manifest.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

// The kind of workspace graph a mode builds, as handed to the producer; kNoWorkspaceGraph for the
// modes that build none (every build then refuses).
using WorkspaceGraphKind = std::uint8_t;
inline constexpr WorkspaceGraphKind kWorkspaceGraph = 0;
inline constexpr WorkspaceGraphKind kLocalWorkspaceGraph = 1;
inline constexpr WorkspaceGraphKind kWatchedDirectoryGraph = 2;
inline constexpr WorkspaceGraphKind kNoWorkspaceGraph = 255;

struct ServeMode {
  // In this order: the order indexes the display names and the workspace-graph kinds.
  enum class Kind : std::uint8_t {
    SingleGraph,
    SourceRoot,
    Workspace,
    LocalWorkspace,
    Watch,
    Vault,
    Default
  };

  Kind kind = Kind::Default;
  // The graph path, the source-root, workspace, watched or vault directory, or the local
  // workspace's canonical root; empty for Default.
  std::string path;
  // LocalWorkspace: whether the manifest asks for the root to be watched.
  bool watch = false;
  // Vault: the `--vault-cache` text as given (a path or "none"); vault mode decides its meaning.
  std::optional<std::string> vault_cache;

  // Picks the mode from the command line alone: the first of --graph, --source-root,
  // --workspace, --watch, --vault given, else Default.
  static ServeMode from_cli(const Cli& cli);

  // The framework server's default name for the mode ("Tovlex (single-graph)", ...).
  std::string_view display_name() const;
  WorkspaceGraphKind workspace_graph_kind() const;
};

std::string_view display_name(ServeMode::Kind kind);
// 255 for an index of 6 or more.
WorkspaceGraphKind workspace_graph_kind(std::size_t mode_index);

// What a producer is asked to build.
struct WorkspaceGraphRequest {
  std::string root;
  std::optional<std::vector<std::string>> revisions;  // named by a repository activation
  std::optional<std::vector<std::string>> changed_paths;  // the changes behind a lazy rebuild
  WorkspaceGraphKind kind = kNoWorkspaceGraph;
  // A rebuild asked for by name: built from the files even when nothing seems to have changed,
  // so that its report is the report of a build.
  bool rebuild_now = false;
};

// What a producer built: the revisions it actually loaded and the graph.
struct WorkspaceGraphBuilt {
  std::optional<std::vector<std::string>> revs;
  Arc<DirGraph> graph;
};

// The workspace-graph producer of an embedding program. Both callables are called from any
// thread and must be safe for that. `build` may take long and fails by throwing quillet::Error;
// `filter` answers whether a changed path (absolute, under the served root) calls for a rebuild.
struct WorkspaceGraphHooks {
  std::function<WorkspaceGraphBuilt(const WorkspaceGraphRequest&)> build;
  std::function<bool(const std::string& changed_path, WorkspaceGraphKind kind)> filter;
};

// How a program that embeds the server extends it. The module's own Python entry passes the
// default value, which extends nothing.
struct ServerExtensions {
  std::shared_ptr<const WorkspaceGraphHooks> workspace_hooks;
  // Serve read-only whatever the command line and the manifest say.
  bool read_only = false;
  // Skills served besides the manifest's.
  std::vector<quillet::InlineSkill> extra_skills;
  // Recipes the embedding program serves; the graph's and the manifest's replace them query by
  // query.
  recipes::RecipeCatalog producer_recipes;
  // Registers the embedding program's own domain tools on the server.
  std::function<void(quillet::McpServer&)> domain_tools;

  ServerExtensions with_workspace_graph(WorkspaceGraphHooks hooks) &&;
  ServerExtensions with_skills(std::vector<quillet::InlineSkill> skills) &&;
};

// The storage mode asked for with --storage on a single-graph server (none when not given);
// the other modes do not read it here. Throws quillet::Error with the unknown-mode text.
std::optional<StorageMode> requested_storage_mode(const ServeMode& mode, const Cli& cli);

// Source-root, watch and vault modes need an existing directory; throws quillet::Error
// "path does not exist or is not a directory: {}" (the path as supplied).
void check_mode_directory(const ServeMode& mode);

// A manifest whose workspace section has kind `local` makes the server a local-workspace server,
// whatever the command line chose; without a `root` but with `adopt_client_roots` its path is
// empty (the client's first usable root is adopted later). Throws quillet::Error when the root
// is missing (and not adopted) or does not resolve.
ServeMode apply_local_workspace_override(ServeMode mode, const quillet::Manifest* manifest);

// Vault mode brings its own producer, so an injected one is a conflict; throws quillet::Error.
void check_vault_producer(const ServeMode& mode, const ServerExtensions& extensions);

// The text of that conflict.
inline constexpr std::string_view kVaultHooksConflictText =
    "--vault builds the graph with this binary's own vault producer, but this build also "
    "injects WorkspaceGraphHooks through ServerExtensions::with_workspace_graph. Only one "
    "producer can own the graph: run --watch DIR to use the injected producer, or drop the "
    "injection to use --vault.";

}  // namespace tovlex::mcp_server
