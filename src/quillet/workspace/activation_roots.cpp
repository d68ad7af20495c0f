// Switching the active root of a local workspace: by the operator (set_root_dir) or by
// adopting a root the MCP client advertises. Client roots are a fallback only: they never
// replace a root the operator chose. Both switches refuse to run inside an activation hook.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine/util/utf8.h"
#include "quillet/error.h"
#include "quillet/server/source_walk.h"
#include "quillet/workspace/activation_ops.h"

namespace tovlex::quillet {
namespace {

RootResult root_switch_failure(std::string text) { return RootResult{false, std::move(text)}; }

std::string reentrancy_text(std::string_view operation) {
  return fmt::format(
      "{} was called from inside an activation hook. Root operations are not re-entrant: the hook "
      "runs while its activation holds the workspace locks, so re-entering would deadlock this "
      "thread rather than swap the root. Return from the hook and drive the swap from the caller.",
      operation);
}

class WorkspaceClientRoots final : public ClientRootWorkspace {
 public:
  explicit WorkspaceClientRoots(WorkspaceHandle ws) : ws_(std::move(ws)) {}
  bool adopts_client_roots() const override { return ws_->adopt_client_roots(); }
  RootOrigin root_origin() const override { return ws_->root_origin(); }
  RootResult adopt_client_root(const std::string& directory) override {
    return ws_->adopt_client_root(directory);
  }

 private:
  WorkspaceHandle ws_;
};

}  // namespace

RootResult swap_active_root(Workspace& ws, const std::string& path,
                            const std::optional<RevsRequest>& revs, std::string_view operation) {
  if (!ws.is_local()) return root_switch_failure(fmt::format("{} is only valid in local-workspace mode.", operation));
  // The operator's switch needs a boundary: without one an agent could re-root the source tools
  // at "/" or the home directory and read whatever the server can. The configured root is the
  // boundary when no sandbox is set; a workspace that only adopts client roots has neither.
  std::optional<std::string> boundary = ws.sandbox_root();
  if (!boundary && !ws.root().empty()) boundary = ws.root();
  if (!boundary && operation == "set_root_dir") {
    return root_switch_failure("set_root_dir needs workspace.root or workspace.sandbox_root as a containment boundary");
  }
  struct stat st;
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return root_switch_failure("Path does not exist or is not a directory: " + utf8_lossy(path));
  }
  int err = 0;
  const std::optional<std::string> canonical = canonicalize_path(path, &err);
  if (!canonical) return root_switch_failure(fmt::format("canonicalize failed: {}", std::strerror(err)));
  if (boundary && !path_lies_inside(*canonical, *boundary)) {
    return root_switch_failure(fmt::format("{}: {} escapes workspace.sandbox_root ({}). The active root is unchanged.",
                               operation, utf8_lossy(*canonical), utf8_lossy(*boundary)));
  }
  // A folder a disk graph's writer keeps for its own files is no source, whoever holds it.
  if (source::in_graph_writer_folder(*canonical, "/")) {
    return root_switch_failure(fmt::format(
        "{}: {} lies in a folder a disk graph's writer keeps for its own files (.new-…, "
        ".working-… or .converting-… inside the graph's directory), which is no source; pass a "
        "folder outside it. The active root is unchanged.",
        operation, utf8_lossy(*canonical)));
  }
  try {
    return RootResult{true, ws.clone_or_update(local_repo_name(*canonical), false, revs,
                                               ActivationTarget{false, *canonical})};
  } catch (const Error& e) {
    return root_switch_failure(fmt::format("{} failed: {}", operation, e.chain_text()));
  }
}

std::string Workspace::set_root_dir(const std::string& path, const std::optional<RevsRequest>& revs) {
  if (activation_hook_depth() > 0) return reentrancy_text("set_root_dir");
  auto shared = read_root_op();
  const RootResult r = swap_active_root(*this, path, revs, "set_root_dir");
  if (r.ok) set_root_origin(RootOrigin::Operator);
  return r.text;
}

RootResult Workspace::adopt_client_root(const std::string& path) {
  if (activation_hook_depth() > 0) return root_switch_failure(reentrancy_text("adopt_client_root"));
  auto exclusive = write_root_op();
  if (root_origin() == RootOrigin::Operator) {
    return root_switch_failure("the active root was chosen by the operator; client roots are fallback-only");
  }
  RootResult r = swap_active_root(*this, path, std::nullopt, "adopt_client_root");
  if (r.ok) set_root_origin(RootOrigin::Client);
  return r;
}

std::shared_ptr<ClientRootWorkspace> client_root_workspace(WorkspaceHandle ws) {
  return std::make_shared<WorkspaceClientRoots>(std::move(ws));
}

}  // namespace tovlex::quillet
