/*
 * Builds the shared workspace record, in local or repository form, along with the path handling
 * and lock-order check it rests on. Both opening functions prepare directories first and construct
 * the record afterwards; a local one then gets its active root, while a repository one has its
 * inventory matched against the clones on disk. The builder functions run next, while the handle
 * is still the sole reference, because they write fields that later readers access without a lock.
 * After that, shared data is reached through ordered guards, a small mutex for the root's origin,
 * or an atomic pointer for the state directory.
 */
#include "quillet/workspace/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>

#include "engine/util/error.h"
#include "engine/util/utf8.h"
#include "quillet/error.h"
#include "quillet/github_host.h"
#include "quillet/server/logging.h"
#include "quillet/workspace/git.h"
#include "quillet/workspace/helpers.h"

namespace tovlex::quillet {

// ---- lock order ------------------------------------------------------------------------

namespace {

// How many locks of each rank the thread holds. Small, fixed and thread-local: the check costs
// a few instructions beside the lock it guards.
thread_local std::uint8_t t_held_ranks[4] = {0, 0, 0, 0};

}  // namespace

// Guards declare this token ahead of the lock itself, so the check runs before the thread can
// block, and destruction releases the lock before the count drops.
LockOrderToken::LockOrderToken(WorkspaceLockRank rank) : rank_(rank) {
  const auto r = static_cast<unsigned>(rank);
  // Starting at the requested rank, not one above it, also rejects taking the same rank twice.
  // With RootOp (0) held, Serial (1) passes because only ranks 1 to 3 are examined; with Inventory
  // (3) held it fails.
  for (unsigned later = r; later < 4; ++later) {
    TOVLEX_CHECK(t_held_ranks[later] == 0, "workspace lock taken out of order");
  }
  // Counted only after the checks pass: a constructor that throws gets no destructor call, so an
  // earlier increment would stay on the thread for good.
  ++t_held_ranks[r];
}

// The counters are thread-local, so a guard has to be destroyed on the thread that created it;
// otherwise one thread keeps a stale count and the other's wraps below zero.
LockOrderToken::~LockOrderToken() { --t_held_ranks[static_cast<unsigned>(rank_)]; }

// ---- paths -----------------------------------------------------------------------------

namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing parents (0777 before the umask); 0 or the errno of the
// failure. An existing directory is no failure; an existing file in the way is (EEXIST).
int make_dirs(const std::string& path) {
  if (path.empty()) return ENOENT;
  if (is_directory(path)) return 0;
  // Trailing slashes are cut first so that the search finds the real parent: "/a/b/" becomes
  // "/a/b", and the recursion gets "/a".
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::size_t slash = parent.rfind('/');
  // The recursion ends at a relative name without a slash or at a child of "/", neither of which
  // has a parent to create.
  if (slash != std::string::npos && slash > 0) {
    if (int e = make_dirs(parent.substr(0, slash)); e != 0) return e;
  }
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  const int e = errno;
  // Another thread or process may have created the directory since the check above, which counts
  // as success.
  if (e == EEXIST && is_directory(path)) return 0;
  return e;
}

// An empty `dir` adds no slash, so the result is then the relative `name` and not a path under
// "/".
std::string join_path(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Splits without touching the disk: empty parts and "." vanish, while ".." is kept as an ordinary
// component. "/srv//a/./b" yields srv, a, b with `absolute` true. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> path_components(std::string_view p, bool& absolute) {
  absolute = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

std::optional<std::string> canonicalize_path(const std::string& path, int* err) {
  // An embedded NUL would end the C string early and resolve a different, shorter path, so it is
  // reported as not found.
  if (path.empty() || path.find('\0') != std::string::npos) {
    if (err != nullptr) *err = ENOENT;
    return std::nullopt;
  }
  // With a null buffer realpath allocates the result with malloc, hence the matching free below.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    if (err != nullptr) *err = errno;
    return std::nullopt;
  }
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// Since ".." is compared as plain text, "/srv/a/../b" would count as inside "/srv/a"; this is why
// callers pass canonical paths. "/" has no components and so contains every absolute path.
bool path_lies_inside(const std::string& path, const std::string& dir) {
  bool path_abs = false;
  bool dir_abs = false;
  const auto p = path_components(path, path_abs);
  const auto d = path_components(dir, dir_abs);
  // The size test also keeps p[i] within range in the loop below.
  if (path_abs != dir_abs || d.size() > p.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (p[i] != d[i]) return false;
  }
  return true;
}

std::string local_repo_name(const std::string& path) {
  bool absolute = false;
  const auto parts = path_components(path, absolute);
  // "/srv/app/." still gives "local/app", because "." was dropped in the split; ".." names no
  // directory by itself and takes the fallback.
  if (parts.empty() || parts.back() == "..") return "local/local";
  return "local/" + utf8_lossy(parts.back());
}

std::optional<std::string> next_canonical_root(std::vector<std::string>::const_iterator& it,
                                               std::vector<std::string>::const_iterator end) {
  while (it != end) {
    auto canonical = canonicalize_path(*it);
    // Advanced before the result is tested, so a root that fails is not tried again and the next
    // call resumes after the one returned.
    ++it;
    if (canonical) return canonical;
  }
  return std::nullopt;
}

std::optional<std::string> github_repo_from_remote(const std::string& url,
                                                   const std::string& host) {
  // Each prefix includes the separator after the host, so a longer host name that merely starts
  // with `host` does not match.
  const std::string prefixes[] = {"git@" + host + ":", "https://" + host + "/",
                                  "http://" + host + "/", "ssh://git@" + host + "/"};
  std::string_view rest;
  bool matched = false;
  for (const std::string& p : prefixes) {
    if (url.compare(0, p.size(), p) == 0) {
      rest = std::string_view(url).substr(p.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  if (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".git") rest.remove_suffix(4);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
  // Exactly two components are accepted: "git@host:o/r.git" gives "o/r", while "o/r/x" gives none.
  if (rest.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

// ---- the record ------------------------------------------------------------------------

Workspace::Workspace(std::string root, bool is_local, std::uint32_t stale_after_days,
                     std::shared_ptr<const PostActivateHook> post_activate_hook)
    : root_(std::move(root)),
      post_activate_hook_(std::move(post_activate_hook)),
      stale_after_days_(stale_after_days),
      is_local_(is_local) {}

// The record owns the string behind the pointer; deleting null is harmless when no state directory
// was set.
Workspace::~Workspace() { delete state_dir_.load(std::memory_order_acquire); }

std::string Workspace::base_dir() const {
  // Reading needs no lock: once published, the string is neither changed nor freed before the
  // destructor, and the acquire load pairs with the exchange in set_state_dir.
  if (const std::string* s = state_dir_.load(std::memory_order_acquire)) return *s;
  return root_;
}

bool Workspace::set_state_dir(std::string dir) {
  auto* fresh = new std::string(std::move(dir));
  const std::string* expected = nullptr;
  // Succeeds only while the pointer is still null, so of several racing callers one wins and the
  // rest delete their own copy.
  if (state_dir_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

std::optional<std::string> Workspace::state_dir() const {
  if (const std::string* s = state_dir_.load(std::memory_order_acquire)) return *s;
  return std::nullopt;
}

// Follows base_dir, so the answer changes once a state directory is set.
std::string Workspace::repos_dir() const { return join_path(base_dir(), "repos"); }

RootOrigin Workspace::root_origin() const {
  std::lock_guard lock(root_origin_mutex_);
  return root_origin_;
}

void Workspace::set_root_origin(RootOrigin origin) {
  std::lock_guard lock(root_origin_mutex_);
  root_origin_ = origin;
}

// The temporary guard lives until the value has been copied out. The caller must not already hold
// the state or inventory lock, or the order check throws.
std::optional<std::string> Workspace::active_repo() const { return read_state()->active_repo; }

std::optional<std::string> Workspace::active_root() const { return read_state()->active_root; }

std::optional<std::string> Workspace::detect_github_repo() const {
  if (!is_local_) return active_repo();
  const std::optional<std::string> root = active_root();  // no lock held while git runs
  if (!root) return std::nullopt;
  const std::optional<std::string> url = git_remote_origin_url(*root);
  if (!url) return std::nullopt;
  return github_repo_from_remote(*url, github_web_host());
}

// ---- opening ---------------------------------------------------------------------------

WorkspaceHandle Workspace::open_local(const std::string& root,
                                      std::shared_ptr<const PostActivateHook> post_activate_hook) {
  if (!is_directory(root)) {
    throw Error("local workspace root does not exist or is not a directory: " + utf8_lossy(root));
  }
  int err = 0;
  const std::optional<std::string> canonical = canonicalize_path(root, &err);
  if (!canonical) {
    throw Error::with_os_error("failed to canonicalize local root " + utf8_lossy(root), err);
  }
  const std::string state = join_path(*canonical, ".mcp-workspace");
  if (int e = make_dirs(state); e != 0) {
    throw Error::with_os_error("failed to create local-workspace dir " + utf8_lossy(state), e);
  }
  // Reached only after the directory work has succeeded, so those failures leave no workspace
  // behind.
  WorkspaceHandle ws = make_arc<Workspace>(*canonical, true, UINT32_MAX, std::move(post_activate_hook));
  {
    // Name and root are set under one write guard, which the inner scope releases before the
    // handle is returned.
    auto w = ws->write_state();
    w->active_repo = local_repo_name(*canonical);
    w->active_root = *canonical;
  }
  return ws;
}

WorkspaceHandle Workspace::with_sandbox_root(WorkspaceHandle ws, const std::string& path) {
  if (!ws->is_local_) {
    throw Error("sandbox_root is only valid for local workspaces (this one is github)");
  }
  if (!is_directory(path)) {
    throw Error("sandbox_root does not exist or is not a directory: " + utf8_lossy(path));
  }
  int err = 0;
  const std::optional<std::string> sandbox = canonicalize_path(path, &err);
  if (!sandbox) {
    throw Error::with_os_error("failed to canonicalize sandbox_root " + utf8_lossy(path), err);
  }
  // Both sides are canonical here, which the component-wise test relies on. active_root returns a
  // copy, so no lock is held during the comparison.
  if (const auto active = ws->active_root(); active && !path_lies_inside(*active, *sandbox)) {
    throw Error("active root " + utf8_lossy(*active) + " is outside sandbox_root " +
                utf8_lossy(*sandbox) +
                ": the configured root must lie inside the containment boundary");
  }
  // get_mut yields null when another reference exists. Every check comes before the assignment, so
  // a failure leaves the workspace's boundary as it was.
  Workspace* w = ws.get_mut();
  if (w == nullptr) {
    throw Error("with_sandbox_root called after the workspace was cloned; the containment "
                "boundary " +
                utf8_lossy(*sandbox) + " would not be enforced");
  }
  w->sandbox_root_ = *sandbox;
  return ws;
}

WorkspaceHandle Workspace::with_adopt_client_roots(WorkspaceHandle ws) {
  if (Workspace* w = ws.get_mut()) {
    w->adopt_client_roots_ = true;
  } else {
    log::event(log::Level::Warn, log::kWorkspaceTarget,
               "with_adopt_client_roots called after the workspace was cloned; client roots will "
               "not be adopted");
  }
  return ws;
}

WorkspaceHandle Workspace::with_activation_transaction(
    WorkspaceHandle ws, std::shared_ptr<const ActivationTransaction> transaction) {
  if (Workspace* w = ws.get_mut()) {
    w->activation_transaction_ = std::move(transaction);
  } else {
    // Drops this function's reference before logging, since the transaction will not be attached.
    transaction.reset();
    log::event(log::Level::Warn, log::kWorkspaceTarget,
               "with_activation_transaction called after the workspace was cloned; transaction "
               "not attached");
  }
  return ws;
}

// ---- start-up of a repository workspace ---------------------------------------------

namespace {

// A directory entry that start-up looks at: visible, and a directory (symbolic links followed).
bool is_used_entry(const std::string& parent, const std::string& name) {
  return !is_hidden_name(name) && is_directory(join_path(parent, name));
}

std::string entry_time_text(const std::string& path) {
  struct stat st;
  // The entry itself: a symbolic link's own time, not its target's.
  if (::lstat(path.c_str(), &st) == 0) return format_utc_timestamp(static_cast<std::int64_t>(st.st_mtim.tv_sec));
  // Reached when the entry cannot be examined, for instance because it vanished after being
  // listed; the current time stands in.
  return format_utc_timestamp(std::chrono::system_clock::now());
}

}  // namespace

WorkspaceHandle Workspace::init_repos(const std::string& dir, std::uint32_t stale_after_days,
                                      std::shared_ptr<const PostActivateHook> post_activate_hook) {
  if (int e = make_dirs(dir); e != 0) {
    throw Error::with_os_error("failed to create workspace dir " + utf8_lossy(dir), e);
  }
  const std::string repos = join_path(dir, "repos");
  if (int e = make_dirs(repos); e != 0) {
    throw Error::with_os_error("failed to create repos dir " + utf8_lossy(repos), e);
  }
  WorkspaceHandle ws = make_arc<Workspace>(dir, false, stale_after_days, std::move(post_activate_hook));

  // Held from load to save so that no other holder of this lock can change the inventory in
  // between. The guard refers to a mutex inside `ws` and is declared after it, so it is released
  // first if something throws.
  auto inventory_guard = ws->lock_inventory();
  InventoryMap inventory = ws->load_inventory();
  std::set<std::string> found;
  if (is_directory(repos)) {
    DirListing orgs = DirListing::open(repos);
    while (auto org = orgs.next()) {
      if (!is_used_entry(repos, *org)) continue;
      const std::string org_dir = join_path(repos, *org);
      DirListing names = DirListing::open(org_dir);
      while (auto repo = names.next()) {
        if (!is_used_entry(org_dir, *repo)) continue;
        std::string name = utf8_lossy(*org) + "/" + utf8_lossy(*repo);
        // Known entries keep their recorded times and counts; only a clone the inventory lacks
        // gets a new entry, with both times taken from its directory.
        if (!inventory.contains(name)) {
          const std::string when = entry_time_text(join_path(org_dir, *repo));
          InventoryEntry e;
          e.cloned_at = when;
          e.last_accessed = when;
          inventory.emplace(name, std::move(e));
        }
        // Moved only here, after emplace has copied the name as its key.
        found.insert(std::move(name));
      }
    }
  }
  for (auto& [name, entry] : inventory) {
    // An entry whose clone is gone is flagged, not erased, so its history stays in the file.
    if (!found.contains(name)) entry.stale = true;
  }
  ws->save_inventory(inventory);
  return ws;
}

}  // namespace tovlex::quillet
