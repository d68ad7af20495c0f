// The workspace: the source trees a workspace server serves, either GitHub repositories cloned
// on request under base/repos/org/repo (a repository workspace) or one directory tree on the
// machine whose root can be switched (a local workspace). One record, shared by reference
// counting between the boot code, the tool handlers, the file watcher and the build side.
//
// Lock order. A thread takes the workspace's locks only in this order, each at most once:
//
//   root_op_lock  ->  serial_lock  ->  ActivationState lock  ->  inventory_lock
//
// (serial_lock is held for a whole activation only when no activation transaction is attached;
// inventory_lock may be taken while the ActivationState write lock is held, never the other way
// round). The root_origin mutex is held only to read or write its value. Every guard below
// checks the order on its thread and throws InternalError when a lock would be taken out of it,
// so an inversion shows up in the first test that exercises it rather than as a rare deadlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/util/arc.h"
#include "engine/util/rwlock.h"
#include "quillet/server/client_roots.h"
#include "quillet/workspace/activation.h"
#include "quillet/workspace/revs.h"

namespace tovlex::quillet {

struct PublishedActivation {
  std::string name;
  std::string root;
  std::string sha;  // the commit id, or a local fingerprint
  std::optional<std::vector<std::string>> revs;
  std::uint64_t request = 0;
};

struct ActivationState {
  std::optional<std::uint64_t> latest_request;
  std::optional<std::uint64_t> latest_activation;
  std::optional<std::string> active_repo;
  std::optional<std::string> active_root;
  std::optional<PublishedActivation> published;
};

struct InventoryEntry {
  std::string cloned_at;
  std::string last_accessed;
  std::uint64_t access_count = 0;
  bool stale = false;
  std::optional<std::string> last_built_sha;
  std::optional<RevsRequest> last_built_revs;
  bool operator==(const InventoryEntry&) const = default;
};

// Ordered by name bytewise, as the file lists them.
using InventoryMap = std::map<std::string, InventoryEntry>;

// The ranks of the lock order above.
enum class WorkspaceLockRank : std::uint8_t { RootOp = 0, Serial = 1, ActivationState = 2, Inventory = 3 };

// Records on the calling thread that a lock of `rank` is held, after checking that no lock of
// the same or a later rank is. Released in the destructor.
class LockOrderToken {
 public:
  explicit LockOrderToken(WorkspaceLockRank rank);
  ~LockOrderToken();
  LockOrderToken(const LockOrderToken&) = delete;
  LockOrderToken& operator=(const LockOrderToken&) = delete;

 private:
  WorkspaceLockRank rank_;
};

class Workspace;
using WorkspaceHandle = Arc<Workspace>;

class Workspace {
 public:
  // ---- opening and builder options ----

  // A local workspace on `root` (a directory; its canonical form becomes the root and the
  // active root, and root/.mcp-workspace is created). Throws Error; the hook is released then.
  static WorkspaceHandle open_local(const std::string& root,
                                    std::shared_ptr<const PostActivateHook> post_activate_hook = {});

  // A repository workspace in `dir`: creates dir and dir/repos when missing and reconciles the
  // inventory with the clones on disk. Throws Error; nothing is saved and the hook is released.
  static WorkspaceHandle init_repos(const std::string& dir, std::uint32_t stale_after_days,
                                    std::shared_ptr<const PostActivateHook> post_activate_hook = {});

  // Builder operations: they change the workspace only while the caller holds the one and only
  // reference to it (no other strong and no weak one). with_sandbox_root throws Error otherwise
  // (the handle is released); the other two log a warning and change nothing.
  static WorkspaceHandle with_sandbox_root(WorkspaceHandle ws, const std::string& path);
  static WorkspaceHandle with_adopt_client_roots(WorkspaceHandle ws);
  static WorkspaceHandle with_activation_transaction(
      WorkspaceHandle ws, std::shared_ptr<const ActivationTransaction> transaction);

  // The revision texts a request covers, oldest first, each once, asked of git in `dir` (the
  // source's clone or local root). Count n: the newest n stable releases of the dominant tag
  // family (its newest tags when it has no stable release, git's first n tags when no tag
  // carries a version), then "HEAD". List: the texts as given, each checked to name a commit.
  // Throws Error.
  static std::vector<std::string> resolve_revs(const std::string& dir, const RevsRequest& request);

  // ---- reading ----

  std::optional<std::string> active_repo() const;
  std::optional<std::string> active_root() const;
  // The repository behind the workspace: the active repository, or for a local workspace the
  // GitHub repository of the active root's origin remote. None on any doubt.
  std::optional<std::string> detect_github_repo() const;

  const std::string& root() const { return root_; }
  const std::optional<std::string>& sandbox_root() const { return sandbox_root_; }
  bool is_local() const { return is_local_; }
  bool adopt_client_roots() const { return adopt_client_roots_; }
  std::uint32_t stale_after_days() const { return stale_after_days_; }
  // state_dir when set, else root.
  std::string base_dir() const;
  // Sets state_dir unless it is set already; true when this call set it.
  bool set_state_dir(std::string dir);
  std::optional<std::string> state_dir() const;
  // base/repos.
  std::string repos_dir() const;

  RootOrigin root_origin() const;
  void set_root_origin(RootOrigin origin);

  const std::shared_ptr<const PostActivateHook>& post_activate_hook() const { return post_activate_hook_; }
  const std::shared_ptr<const PostActivateRevsHook>& post_activate_revs_hook() const {
    return post_activate_revs_hook_;
  }
  const std::shared_ptr<const ActivationNoteHook>& activation_note_hook() const {
    return activation_note_hook_;
  }
  const std::shared_ptr<const ActivationTransaction>& activation_transaction() const {
    return activation_transaction_;
  }
  std::atomic<std::uint64_t>& request_counter() { return request_counter_; }

  // ---- locks, each taken through a guard that checks the lock order ----

  class StateReadGuard {
   public:
    explicit StateReadGuard(const Workspace& ws)
        : order_(WorkspaceLockRank::ActivationState), guard_(ws.state_.read()) {}
    const ActivationState& operator*() const { return *guard_; }
    const ActivationState* operator->() const { return guard_.operator->(); }

   private:
    LockOrderToken order_;
    RwLock<ActivationState>::ReadGuard guard_;
  };
  class StateWriteGuard {
   public:
    explicit StateWriteGuard(Workspace& ws)
        : order_(WorkspaceLockRank::ActivationState), guard_(ws.state_.write()) {}
    ActivationState& operator*() const { return *guard_; }
    ActivationState* operator->() const { return guard_.operator->(); }

   private:
    LockOrderToken order_;
    RwLock<ActivationState>::WriteGuard guard_;
  };
  template <class Lock, WorkspaceLockRank R>
  class OrderedLock {
   public:
    explicit OrderedLock(typename Lock::mutex_type& m) : order_(R), lock_(m) {}

   private:
    LockOrderToken order_;
    Lock lock_;
  };
  using InventoryGuard = OrderedLock<std::unique_lock<std::mutex>, WorkspaceLockRank::Inventory>;
  using SerialGuard = OrderedLock<std::unique_lock<std::mutex>, WorkspaceLockRank::Serial>;
  using RootOpReadGuard = OrderedLock<std::shared_lock<std::shared_mutex>, WorkspaceLockRank::RootOp>;
  using RootOpWriteGuard = OrderedLock<std::unique_lock<std::shared_mutex>, WorkspaceLockRank::RootOp>;

  StateReadGuard read_state() const { return StateReadGuard(*this); }
  StateWriteGuard write_state() { return StateWriteGuard(*this); }
  InventoryGuard lock_inventory() const { return InventoryGuard(inventory_lock_); }
  SerialGuard lock_serial() const { return SerialGuard(serial_lock_); }
  RootOpReadGuard read_root_op() const { return RootOpReadGuard(root_op_lock_); }
  RootOpWriteGuard write_root_op() const { return RootOpWriteGuard(root_op_lock_); }

  // ---- the inventory (inventory.cpp) ----

  // base/.mcp-workspace/inventory.json (local) or base/inventory.json; none for an empty base.
  std::optional<std::string> inventory_path() const;
  // Any problem with the file reads as an empty inventory. The caller holds inventory_lock.
  InventoryMap load_inventory() const;
  InventoryMap load_inventory_locked() const;
  // Replaces the file with a complete new one (temporary sibling, flush, rename), so a crash
  // never leaves half an inventory. The caller holds inventory_lock. Throws Error.
  void save_inventory(const InventoryMap& map) const;
  // Records an activation or refresh of `name` ("cloned", "updated" or "current"). A failure to
  // save is ignored.
  void touch_entry(const std::string& name, const std::string& action) const;
  void record_build(const std::string& name, const std::string& sha,
                    const std::optional<RevsRequest>& revs) const;
  std::optional<std::string> lookup_last_built_sha(const std::string& name) const;
  std::optional<RevsRequest> lookup_last_built_revs(const std::string& name) const;

  // ---- activations (activation*.cpp) ----

  // A local workspace without a root yet, waiting to adopt one of the client's roots: nobody
  // has chosen a root (root_origin none), nothing is active and the base directory is empty
  // until the first activation gives it one.
  static WorkspaceHandle open_local_unrooted(std::shared_ptr<const PostActivateHook> post_activate_hook = {});

  // Makes a source the active one (or rebuilds the active one, for a refresh) and has the host
  // build it: numbered, prepared outside every workspace lock, then committed and published
  // unless a later request overtook it. A request that lost the race, or a refresh whose source
  // stopped being active, answers with a text saying so. `name` is org/repo (repository
  // workspace) or the root's label (local). Throws Error.
  std::string clone_or_update(const std::string& name, bool force_rebuild,
                              const std::optional<RevsRequest>& revs, const ActivationTarget& target);

  // The body of the repo_management tool: always a text.
  std::string repo_management(const std::optional<std::string>& name, bool delete_repo, bool update,
                              bool force_rebuild, const std::optional<RevsRequest>& revs);

  // Switches the active root of a local workspace on the operator's behalf: always a text,
  // whether or not the switch happened.
  std::string set_root_dir(const std::string& path, const std::optional<RevsRequest>& revs);
  // Makes one of the client's roots the active root, unless the operator chose the root.
  RootResult adopt_client_root(const std::string& path);

  // Only through open_local and init_repos; public for Arc::make.
  Workspace(std::string root, bool is_local, std::uint32_t stale_after_days,
            std::shared_ptr<const PostActivateHook> post_activate_hook);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

 private:
  std::string root_;
  std::optional<std::string> sandbox_root_;
  mutable RwLock<ActivationState> state_{"workspace activation state lock poisoned"};
  std::atomic<std::uint64_t> request_counter_{0};
  mutable std::mutex inventory_lock_;
  mutable std::mutex serial_lock_;
  std::shared_ptr<const PostActivateHook> post_activate_hook_;
  std::shared_ptr<const ActivationNoteHook> activation_note_hook_;
  std::shared_ptr<const PostActivateRevsHook> post_activate_revs_hook_;
  std::shared_ptr<const ActivationTransaction> activation_transaction_;
  mutable std::mutex root_origin_mutex_;
  RootOrigin root_origin_ = RootOrigin::Operator;
  std::atomic<const std::string*> state_dir_{nullptr};
  std::uint32_t stale_after_days_;
  mutable std::shared_mutex root_op_lock_;
  bool is_local_;
  bool adopt_client_roots_ = false;
};

// "local/" and the last component of `path` (invalid UTF-8 replaced); "local/local" when the
// path has no final normal component, such as "/".
std::string local_repo_name(const std::string& path);

// The next root of [it, end) that canonicalises (absolute, symbolic links resolved), advancing
// `it` past it; roots that fail are skipped; none when the range runs out.
std::optional<std::string> next_canonical_root(std::vector<std::string>::const_iterator& it,
                                               std::vector<std::string>::const_iterator end);

// The canonical form of `path` (realpath); none on failure with the error in `err`.
std::optional<std::string> canonicalize_path(const std::string& path, int* err = nullptr);

// Component-wise containment: /srv/a/b lies inside /srv/a, /srv/ab does not, and a directory
// lies inside itself. Both paths are taken as given (canonicalise them first).
bool path_lies_inside(const std::string& path, const std::string& dir);

// "{owner}/{repo}" of a GitHub remote URL on `host` (scp-like git@host:o/r, https://host/o/r,
// http://host/o/r, ssh://git@host/o/r, an optional ".git" and trailing "/"s); none otherwise.
std::optional<std::string> github_repo_from_remote(const std::string& url, const std::string& host);

}  // namespace tovlex::quillet
