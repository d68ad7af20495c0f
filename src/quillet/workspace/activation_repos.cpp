// The repo_management tool's body: clone and activate a repository, refresh the active one,
// delete a clone, list the workspace, and on every call sweep clones left idle too long. In a
// local workspace it only rebuilds the current root.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillet/error.h"
#include "quillet/workspace/activation_ops.h"
#include "quillet/workspace/helpers.h"

namespace tovlex::quillet {
namespace {

namespace fs = std::filesystem;

std::int64_t sweep_now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// stat follows links, so a link to a directory counts as one; a path that cannot be examined
// counts as absent.
bool repo_dir_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What an answer shows of a failed activation: the whole chain, so that the reason (a failed
// fetch, say) reaches the agent and not only which request failed.
std::string shown_error(const Error& e) { return e.chain_text(); }

// The clone directory of an inventory name that splits into two plain parts; none for a name
// that could reach outside base/repos.
std::optional<std::string> clone_dir_of(const Workspace& ws, const std::string& name) {
  // Exactly one slash is accepted: "a/b" passes, "a/b/c" and "a" do not. A part of ".." is refused
  // because "a/.." would name base/repos itself, which the sweep would then remove whole.
  const std::size_t slash = name.find('/');
  if (slash == std::string::npos || name.find('/', slash + 1) != std::string::npos) return std::nullopt;
  const std::string org = name.substr(0, slash);
  const std::string repo = name.substr(slash + 1);
  if (org.empty() || repo.empty() || org == "." || org == ".." || repo == "." || repo == "..") {
    return std::nullopt;
  }
  return ws.repos_dir() + "/" + name;
}

// Gives an empty string when nothing was swept, else one bracketed line and a blank line, so that
// the caller can put it in front of any answer unconditionally.
std::string sweep_idle(Workspace& ws) {
  const std::optional<std::string> active = ws.active_repo();
  std::vector<std::string> swept;
  {
    auto guard = ws.lock_inventory();
    InventoryMap inventory = ws.load_inventory();
    // With 7 days the cutoff lies 604800 seconds back. The widening comes before the
    // multiplication, so the product is computed in 64 bits.
    const std::int64_t cutoff = sweep_now_seconds() - static_cast<std::int64_t>(ws.stale_after_days()) * 86400;
    for (auto& [name, entry] : inventory) {
      // The active repository is spared however long it has been idle, and entries already marked
      // stale are not reported again. With no active repository the comparison matches no name.
      if (entry.stale || name == active) continue;
      // A time that does not parse counts as 1970, so such an entry is treated as idle rather than
      // kept forever.
      const std::int64_t last = parse_utc_seconds(entry.last_accessed).value_or(0);
      if (last >= cutoff) continue;
      // Inventory names have not passed the name rules here. One that does not split cleanly is
      // left as it is, neither removed nor marked.
      const std::optional<std::string> dir = clone_dir_of(ws, name);
      if (!dir) continue;
      std::error_code ec;
      // symlink_status looks at the link itself, so a dangling link is found too, and remove_all
      // then deletes the link and not what it points to.
      if (fs::exists(fs::symlink_status(*dir, ec))) fs::remove_all(*dir, ec);
      entry.stale = true;
      swept.push_back(name);
    }
    if (!swept.empty()) {
      try {
        ws.save_inventory(inventory);
      } catch (const Error&) {
      }
      prune_empty_org_dirs(ws);
    }
  }
  if (swept.empty()) return {};
  return fmt::format("[Swept {} idle repo(s) (>{}d): {}]\n\n", swept.size(), ws.stale_after_days(),
                     fmt::join(swept, ", "));
}

// Whole units, rounded down: 7200 seconds give "2h ago", 90000 give "1d ago".
std::string age_text(const std::string& when, std::int64_t now) {
  const std::optional<std::int64_t> t = parse_utc_seconds(when);
  if (!t) return "unknown";
  // A time ahead of the clock also reads "just now", which keeps the difference below from being
  // negative.
  if (*t > now || now - *t < 3600) return "just now";
  const std::int64_t ago = now - *t;
  if (ago >= 86400) return fmt::format("{}d ago", ago / 86400);
  return fmt::format("{}h ago", ago / 3600);
}

std::string list_mode(const Workspace& ws) {
  const InventoryMap inventory = ws.load_inventory_locked();
  if (inventory.empty()) return "No repos cloned yet. Call repo_management('org/repo') to clone one.";
  const std::optional<std::string> active = ws.active_repo();
  const std::int64_t now = sweep_now_seconds();
  std::vector<std::string> live;
  std::vector<std::string> stale;
  for (const auto& [name, e] : inventory) {
    const std::string usage = fmt::format("{} access{}, last {}", e.access_count,
                                          e.access_count == 1 ? "" : "es", age_text(e.last_accessed, now));
    if (e.stale) {
      stale.push_back(fmt::format("  {}  [STALE — re-fetch with repo_management('{}')]  ({})", name, name, usage));
    } else {
      live.push_back(fmt::format("  {}{}  ({})", name, name == active ? " [active]" : "", usage));
    }
  }
  std::string out;
  if (!live.empty()) out += fmt::format("{} live repo(s):\n{}", live.size(), fmt::join(live, "\n"));
  if (!stale.empty()) {
    if (!live.empty()) out += "\n\n";
    out += fmt::format("{} stale repo(s):\n{}", stale.size(), fmt::join(stale, "\n"));
  }
  return out;
}

// Works from disk to memory: the directory goes first, then the inventory mark, then the active
// state. If the removal fails, it returns before the last two are touched.
std::string delete_mode(Workspace& ws, const std::string& name) {
  const std::string dir = ws.repos_dir() + "/" + name;  // the name passed the name rules
  bool removed = false;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    if (ec) return "delete failed: failed to remove repo dir";
    removed = true;
  }
  {
    auto guard = ws.lock_inventory();
    InventoryMap inventory = ws.load_inventory();
    // The entry is marked, not erased, so that the listing can still offer the repository for
    // re-fetching. This also happens when the directory was already gone.
    if (auto it = inventory.find(name); it != inventory.end()) {
      it->second.stale = true;
      try {
        ws.save_inventory(inventory);
      } catch (const Error&) {
      }
    }
  }
  prune_empty_org_dirs(ws);
  if (!removed) return fmt::format("Nothing to delete — '{}' not found.", name);
  // The inventory guard ended with its block above, so the two locks are not held together here.
  // The three fields are cleared under one write lock, so no reader that locks the state sees only
  // some of them gone.
  auto w = ws.write_state();
  if (w->active_repo == name) {
    w->active_repo.reset();
    w->active_root.reset();
    w->published.reset();
    return "Deleted repo. Active repo cleared.";
  }
  return "Deleted repo.";
}

}  // namespace

// The names are gathered before anything is removed, so the listing is never read while its
// directory changes.
void prune_empty_org_dirs(const Workspace& ws) {
  const std::string repos = ws.repos_dir();
  std::vector<std::string> orgs;
  try {
    DirListing listing = DirListing::open(repos);
    while (auto name = listing.next()) orgs.push_back(*name);
  } catch (const Error&) {
    return;
  }
  for (const std::string& org : orgs) {
    const std::string dir = repos + "/" + org;
    if (!repo_dir_exists(dir)) continue;
    try {
      DirListing listing = DirListing::open(dir);
      // Entries that are not visible do not keep a directory alive, which is why remove_all is
      // used below: a plain remove fails on a directory that still holds them.
      if (!visible_dir_entries(listing).empty()) continue;
    } catch (const Error&) {
      continue;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// The first matching mode wins: local rebuild, then update, then a named repository (delete before
// activate), then the listing. With `update` set, `name` and `delete_repo` are not looked at.
std::string Workspace::repo_management(const std::optional<std::string>& name, bool delete_repo,
                                       bool update, bool force_rebuild,
                                       const std::optional<RevsRequest>& revs) {
  if (is_local_) {
    if (name) {
      return "Local-workspace mode does not accept a repo name. Use `set_root_dir(path)` to switch "
             "the active root, or pass `update=true` / `force_rebuild=true` to rebuild against the "
             "current root.";
    }
    if (delete_repo) {
      return "Local-workspace mode does not support `delete`. The root is owned by the operator; "
             "remove it manually.";
    }
    std::optional<std::string> repo;
    std::optional<std::string> root;
    {
      // Both values are copied under one read lock, so they belong to the same activation. The
      // lock ends with the block, before the rebuild, whose commit needs the state write-locked.
      auto r = read_state();
      repo = r->active_repo;
      root = r->active_root;
    }
    if (!repo) return "No active local root.";
    // Without revisions from the caller, the last built ones are used again, so a plain refresh
    // keeps what the build covers.
    const std::optional<RevsRequest> use = revs ? revs : lookup_last_built_revs(*repo);
    try {
      return clone_or_update(*repo, force_rebuild, use, ActivationTarget{true, root});
    } catch (const Error& e) {
      return "rebuild failed: " + shown_error(e);
    }
  }

  // The sweep runs before the mode is chosen, so even a call that goes on to fail reports what was
  // swept.
  const std::string prefix = sweep_idle(*this);
  if (update) {
    std::optional<std::string> repo;
    std::optional<std::string> root;
    {
      auto r = read_state();
      repo = r->active_repo;
      root = r->active_root;
    }
    if (!repo) return prefix + "No active repository. Call repo_management('org/repo') first.";
    const std::optional<RevsRequest> use = revs ? revs : lookup_last_built_revs(*repo);
    try {
      return prefix + clone_or_update(*repo, force_rebuild, use, ActivationTarget{true, root});
    } catch (const Error& e) {
      return prefix + "update failed: " + shown_error(e);
    }
  }
  if (name) {
    // This check must stay ahead of the delete, which joins the name into a path without looking
    // at it again.
    if (auto problem = repo_name_problem(*name)) return prefix + *problem;
    if (delete_repo) return prefix + delete_mode(*this, *name);
    try {
      return prefix + clone_or_update(*name, force_rebuild, revs, ActivationTarget{false, std::nullopt});
    } catch (const Error& e) {
      return prefix + "activate failed: " + shown_error(e);
    }
  }
  return prefix + list_mode(*this);
}

}  // namespace tovlex::quillet
