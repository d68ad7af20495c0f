/*
 * Settles what the server serves, first from the command line and then from the manifest, and
 * checks the choice. A ServeMode passes through these functions by value or const reference, and a
 * local workspace in the manifest replaces it. Two tables indexed by the mode's kind give the
 * display name and the workspace-graph kind. Bad settings end in a thrown quillet::Error.
 */
#include "mcp_server/modes.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/formats/records/debug_text.h"
#include "quillet/error.h"

namespace tovlex::mcp_server {
namespace {

// One name for each Kind in its declared order; the lookup has no bounds check, so a new Kind
// needs its entry here.
constexpr std::string_view kDisplayNames[] = {
    "Tovlex (single-graph)", "Tovlex (source-root)", "Tovlex (workspace)",
    "Tovlex (local-workspace)", "Tovlex (watch)", "Tovlex (vault)", "Tovlex"};

// Six entries for seven kinds: Default has index 6, past the end, and the bounds test in the
// lookup gives it kNoWorkspaceGraph.
constexpr WorkspaceGraphKind kKindByMode[] = {kNoWorkspaceGraph, kNoWorkspaceGraph,
                                              kWorkspaceGraph,   kLocalWorkspaceGraph,
                                              kWatchedDirectoryGraph, kWatchedDirectoryGraph};

bool is_directory(const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts as one; an empty path fails.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// LocalWorkspace is not chosen here; it comes from the manifest override.
ServeMode ServeMode::from_cli(const Cli& cli) {
  ServeMode mode;
  if (cli.graph) {
    mode.kind = Kind::SingleGraph;
    mode.path = *cli.graph;
  } else if (cli.source_root) {
    mode.kind = Kind::SourceRoot;
    mode.path = *cli.source_root;
  } else if (cli.workspace) {
    mode.kind = Kind::Workspace;
    mode.path = *cli.workspace;
  } else if (cli.watch) {
    mode.kind = Kind::Watch;
    mode.path = *cli.watch;
  } else if (cli.vault) {
    mode.kind = Kind::Vault;
    mode.path = *cli.vault;
    mode.vault_cache = cli.vault_cache;
  }
  return mode;
}

std::string_view display_name(ServeMode::Kind kind) {
  return kDisplayNames[static_cast<std::size_t>(kind)];
}

WorkspaceGraphKind workspace_graph_kind(std::size_t mode_index) {
  return mode_index < std::size(kKindByMode) ? kKindByMode[mode_index] : kNoWorkspaceGraph;
}

std::string_view ServeMode::display_name() const { return mcp_server::display_name(kind); }

WorkspaceGraphKind ServeMode::workspace_graph_kind() const {
  return mcp_server::workspace_graph_kind(static_cast<std::size_t>(kind));
}

ServerExtensions ServerExtensions::with_workspace_graph(WorkspaceGraphHooks hooks) && {
  // Held as shared const, so copies of the extensions refer to one set of hooks.
  workspace_hooks = std::make_shared<const WorkspaceGraphHooks>(std::move(hooks));
  return std::move(*this);
}

ServerExtensions ServerExtensions::with_skills(std::vector<quillet::InlineSkill> skills) && {
  extra_skills = std::move(skills);
  return std::move(*this);
}

std::optional<StorageMode> requested_storage_mode(const ServeMode& mode, const Cli& cli) {
  // In other modes the --storage text is not even parsed, so an unknown value raises no error
  // here.
  if (mode.kind != ServeMode::Kind::SingleGraph || !cli.storage) return std::nullopt;
  if (std::optional<StorageMode> parsed = storage_mode_from_text(*cli.storage)) return parsed;
  throw quillet::Error(fmt::format(fmt::runtime(kUnknownStorageModeText), *cli.storage));
}

void check_mode_directory(const ServeMode& mode) {
  switch (mode.kind) {
    case ServeMode::Kind::SourceRoot:
    case ServeMode::Kind::Watch:
    case ServeMode::Kind::Vault:
      if (!is_directory(mode.path)) {
        // The path as supplied, in its own bytes: the Python entry hands them back as the
        // caller's text (surrogate escapes for bytes that are not UTF-8).
        throw quillet::Error("path does not exist or is not a directory: " + mode.path);
      }
      return;
    default: return;
  }
}

ServeMode apply_local_workspace_override(ServeMode mode, const quillet::Manifest* manifest) {
  if (manifest == nullptr || !manifest->workspace ||
      manifest->workspace->kind != quillet::WorkspaceKind::Local) {
    // The command-line mode passes through unchanged unless the manifest names a local workspace.
    return mode;
  }
  const quillet::WorkspaceSpec& spec = *manifest->workspace;
  if (!spec.root) {
    if (!spec.adopt_client_roots) {
      throw quillet::Error("manifest.workspace.kind=local is missing required `root`");
    }
    // No root of the operator's: the workspace boots without one and adopts the client's.
    ServeMode out;
    out.kind = ServeMode::Kind::LocalWorkspace;
    return out;
  }
  const std::filesystem::path manifest_dir = std::filesystem::path(manifest->path).parent_path();
  // A relative root is taken from the manifest's folder, not the working directory: root "../data"
  // in /srv/conf/m.yaml gives /srv/data when no links are involved. An absolute root replaces the
  // base. A bare manifest file name has an empty parent, hence ".".
  const std::filesystem::path base = manifest_dir.empty() ? std::filesystem::path(".") : manifest_dir;
  std::error_code ec;
  // canonical needs the path to exist and resolves links and dots, so the stored root is absolute.
  const std::filesystem::path root = std::filesystem::canonical(base / *spec.root, ec);
  if (ec) {
    throw quillet::Error(fmt::format("workspace.root {} resolves to a path that does not exist",
                                     debug_text(*spec.root)));
  }
  // Starts from a fresh mode, so the path and vault cache chosen on the command line do not carry
  // over.
  ServeMode out;
  out.kind = ServeMode::Kind::LocalWorkspace;
  out.path = root.string();
  out.watch = spec.watch;
  return out;
}

void check_vault_producer(const ServeMode& mode, const ServerExtensions& extensions) {
  if (mode.kind == ServeMode::Kind::Vault && extensions.workspace_hooks) {
    throw quillet::Error(std::string(kVaultHooksConflictText));
  }
}

}  // namespace tovlex::mcp_server
