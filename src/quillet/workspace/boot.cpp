/*
 * Turns boot options into a ready workspace handle and words an activation state for display. The
 * workspace is opened first; transaction, sandbox root and client-root adoption are then added in
 * that order, each step consuming the handle and returning the one to use next.
 */
#include "quillet/workspace/boot.h"

#include "engine/util/utf8.h"
#include "quillet/error.h"

namespace tovlex::quillet {

WorkspaceHandle boot_workspace(const WorkspaceBootOptions& options) {
  WorkspaceHandle ws;
  try {
    if (!options.is_local) {
      ws = Workspace::init_repos(options.dir, options.stale_after_days);
    } else if (options.dir.empty() && options.adopt_client_roots) {
      // No configured root: the workspace waits for a client root to adopt.
      ws = Workspace::open_local_unrooted();
    } else {
      ws = Workspace::open_local(options.dir);
    }
  } catch (Error& e) {
    throw Error(options.is_local ? "local-workspace init failed" : "workspace init failed",
                std::move(e));
  }
  if (options.transaction) {
    ws = Workspace::with_activation_transaction(std::move(ws), options.transaction);
  }
  if (options.sandbox_root) {
    std::string path = *options.sandbox_root;
    // A relative path is resolved against the manifest's directory: "src" under "/srv/app" becomes
    // "/srv/app/src".
    if (path.empty() || path.front() != '/') {
      std::string joined = options.manifest_dir;
      if (!joined.empty() && joined.back() != '/') joined += '/';
      path = joined + path;
    }
    try {
      ws = Workspace::with_sandbox_root(std::move(ws), path);
    } catch (Error& e) {
      throw Error("workspace.sandbox_root is not usable", std::move(e));
    }
  }
  if (options.adopt_client_roots) ws = Workspace::with_adopt_client_roots(std::move(ws));
  return ws;
}

std::string describe_active_state(const ActivationState& state) {
  // The root is preferred; the repository name appears only when no root is set.
  if (state.active_root) return utf8_lossy(*state.active_root);
  if (state.active_repo) return *state.active_repo;
  return "nothing";
}

}  // namespace tovlex::quillet
