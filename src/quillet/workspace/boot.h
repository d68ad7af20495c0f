// Opening the workspace a host server serves, at boot: a repository workspace started in its
// workspace directory, or a local workspace opened on its root; then the host's activation
// transaction attached and the manifest's workspace options applied, all before the handle is
// shared. Failures carry the boot's own outermost message over the reason:
// "workspace init failed", "local-workspace init failed", or
// "workspace.sandbox_root is not usable" (each over its reason).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quillet/workspace/workspace.h"

namespace tovlex::quillet {

struct WorkspaceBootOptions {
  bool is_local = false;
  // The workspace directory (repository workspace) or the local root; empty for a local
  // workspace that adopts client roots and has no root of its own.
  std::string dir;
  std::uint32_t stale_after_days = 0;
  std::shared_ptr<const ActivationTransaction> transaction;
  // workspace.sandbox_root as written; relative paths are taken against manifest_dir.
  std::optional<std::string> sandbox_root;
  std::string manifest_dir;
  bool adopt_client_roots = false;
};

// Throws Error; nothing is kept of a failed boot.
WorkspaceHandle boot_workspace(const WorkspaceBootOptions& options);

// What a workspace is serving, for messages: the active root, else the active repository,
// else "nothing".
std::string describe_active_state(const ActivationState& state);

}  // namespace tovlex::quillet
