// The steps of a workspace activation that stand on their own: bringing a source onto disk and
// naming its state (clone, update, local fingerprint), the root switch shared by the operator's
// and the client's root changes, the clean-up of empty organisation directories, the
// repository name rules, and the per-thread marker of running activation hooks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/server/client_roots.h"
#include "quillet/workspace/workspace.h"

namespace tovlex::quillet {

// How many activation transactions or hooks are running on this thread. Root switches refuse to
// start while it is above zero: the activation that runs them holds the workspace's locks.
unsigned activation_hook_depth();

// A source on disk and what identifies its state.
struct PreparedSource {
  std::string dir;
  // Repository workspace: the commit id of HEAD. Local: "local-" and 16 hexadecimal digits.
  std::string sha;
  // "cloned", "updated" or "current".
  std::string action;
};

// Repository workspace: clones org/repo under base/repos on first use, otherwise fetches and
// resets the clone to what the remote has. Local: fingerprints `root` (else the active root).
// Throws Error; a failed fetch or reset is an error, never an up-to-date answer.
PreparedSource prepare_source(Workspace& ws, const std::string& name,
                              const std::optional<std::string>& root);

// "local-" and 16 lower-case hexadecimal digits: a SipHash-1-3 (keys 0, 0) over the metadata of
// every file the ignore-aware walk visits (path, modification time, size, the time's nanoseconds,
// the change time and the inode), never the contents. Does not fail.
std::string fingerprint_local_root(const std::string& dir);

// Checks `path`, keeps it inside the containment boundary and activates it. `operation` names
// the caller ("set_root_dir" or "adopt_client_root") in the texts.
RootResult swap_active_root(Workspace& ws, const std::string& path,
                            const std::optional<RevsRequest>& revs, std::string_view operation);

// Removes every directory directly under base/repos that holds no visible entry. Errors are
// ignored.
void prune_empty_org_dirs(const Workspace& ws);

// None for a valid org/repo name (one "/", both parts non-empty, ASCII letters, digits, ".",
// "-" and "_" only, neither part "." or ".."), else the text that says what is wrong.
std::optional<std::string> repo_name_problem(std::string_view name);

// `text` with the user name and password of every URL in it left out, so that git's messages
// never carry credentials into answers or logs.
std::string redact_url_credentials(std::string_view text);

// The workspace as the client-roots step of the server sees it.
std::shared_ptr<ClientRootWorkspace> client_root_workspace(WorkspaceHandle ws);

}  // namespace tovlex::quillet
