// Activation requests. Builds can be slow and requests can overlap, so every request is numbered
// when it starts, the source and the build are prepared without any workspace lock, and only a
// request that no later one has overtaken commits and publishes, under the activation-state
// write lock. An activation is overtaken by a later activation; a refresh by any later request.
#include <climits>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/util/utf8.h"
#include "quillet/error.h"
#include "quillet/server/logging.h"
#include "quillet/workspace/activation_ops.h"
#include "quillet/workspace/boot.h"

namespace tovlex::quillet {
namespace {

namespace fs = std::filesystem;

thread_local unsigned t_activation_hook_depth = 0;

// Marks the thread as running activation hooks for the scope's duration.
class HookDepthRaise {
 public:
  HookDepthRaise() { ++t_activation_hook_depth; }
  ~HookDepthRaise() {
    if (t_activation_hook_depth > 0) --t_activation_hook_depth;
  }
  HookDepthRaise(const HookDepthRaise&) = delete;
  HookDepthRaise& operator=(const HookDepthRaise&) = delete;
};

bool same_path(const std::string& a, const std::string& b) {
  return path_lies_inside(a, b) && path_lies_inside(b, a);
}

bool roots_match(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return same_path(*a, *b);
}

// A refresh may go on only while the source it refreshes is still the active one.
bool refresh_still_applies(const ActivationState& s, const std::string& name, const ActivationTarget& t) {
  return s.active_repo == name && roots_match(s.active_root, t.root);
}

// The workspace's own prepared build (no transaction attached): the hooks did the work, and the
// commit only hands back their note.
class HookPrepared final : public PreparedActivation {
 public:
  explicit HookPrepared(std::optional<std::string> note) : note_(std::move(note)) {}
  std::optional<std::string> commit() override { return std::move(note_); }

 private:
  std::optional<std::string> note_;
};

std::string shown_action(const std::string& action) {
  if (action == "cloned") return "Cloned";
  if (action == "updated") return "Updated";
  return "Activated (already up to date)";
}

std::string latest_text(const std::optional<std::uint64_t>& latest) {
  return latest ? std::to_string(*latest) : std::string("unknown");
}

}  // namespace

unsigned activation_hook_depth() { return t_activation_hook_depth; }

WorkspaceHandle Workspace::open_local_unrooted(std::shared_ptr<const PostActivateHook> post_activate_hook) {
  WorkspaceHandle ws = make_arc<Workspace>(std::string(), true, UINT32_MAX, std::move(post_activate_hook));
  ws->set_root_origin(RootOrigin::None);
  return ws;
}

std::string Workspace::clone_or_update(const std::string& name, bool force_rebuild,
                                       const std::optional<RevsRequest>& revs,
                                       const ActivationTarget& target) {
  // Without a transaction the workspace's own hooks build, one activation at a time.
  std::optional<SerialGuard> serial;
  if (!activation_transaction_) serial.emplace(serial_lock_);

  std::uint64_t number = 0;
  {
    auto w = write_state();
    if (target.refresh && !refresh_still_applies(*w, name, target)) {
      return fmt::format(
          "Refresh of '{}' was abandoned before it started: the active root is now {}. Nothing was "
          "rebuilt — a refresh never changes which root is active.",
          name, describe_active_state(*w));
    }
    number = request_counter_.load() + 1;
    request_counter_.store(number);
    w->latest_request = number;
    if (!target.refresh) w->latest_activation = number;
  }
  const auto latest_of = [&](const ActivationState& s) {
    return target.refresh ? s.latest_request : s.latest_activation;
  };

  std::optional<std::string> last_built_sha;
  bool built_with_revs = false;
  {
    const InventoryMap inventory = load_inventory_locked();
    if (auto it = inventory.find(name); it != inventory.end()) {
      last_built_sha = it->second.last_built_sha;
      built_with_revs = it->second.last_built_revs.has_value();
    }
  }

  PreparedSource source;
  try {
    source = prepare_source(*this, name, target.root);
  } catch (Error& e) {
    throw Error(fmt::format("activation request {} source preparation failed", number), std::move(e));
  }
  std::vector<std::string> resolved;
  if (revs) {
    try {
      resolved = resolve_revs(source.dir, *revs);
    } catch (Error& e) {
      throw Error(fmt::format("activation request {} revision resolution failed", number), std::move(e));
    }
  }
  touch_entry(name, source.action);

  bool published_matches = false;
  {
    auto r = read_state();
    published_matches = r->published && r->published->name == name &&
                        same_path(r->published->root, source.dir) && !r->published->revs;
  }

  BuildPlan plan;
  if (source.action == "current" && !revs && !force_rebuild && !built_with_revs && last_built_sha &&
      *last_built_sha == source.sha && published_matches) {
    plan.kind = BuildPlan::Kind::Skip;
  } else if (revs && (activation_transaction_ || post_activate_revs_hook_)) {
    plan.kind = BuildPlan::Kind::Revs;
    plan.revs = resolved;
  } else {
    plan.kind = BuildPlan::Kind::Head;
  }

  std::unique_ptr<PreparedActivation> prepared;
  std::optional<Error> failure;
  {
    HookDepthRaise raised;
    try {
      if (activation_transaction_) {
        prepared = (*activation_transaction_)(ActivationRequest{source.dir, name, plan, number});
        if (!prepared) throw Error("the activation transaction prepared nothing");
      } else {
        if (plan.kind == BuildPlan::Kind::Head && post_activate_hook_) {
          (*post_activate_hook_)(source.dir, name);
        } else if (plan.kind == BuildPlan::Kind::Revs) {
          (*post_activate_revs_hook_)(source.dir, name, plan.revs);
        }
        std::optional<std::string> note;
        if (activation_note_hook_) note = (*activation_note_hook_)(source.dir, name);
        prepared = std::make_unique<HookPrepared>(std::move(note));
      }
    } catch (Error& e) {
      failure = std::move(e);
    } catch (const std::exception& e) {
      // A hook from elsewhere (a Python callback, say) may throw anything; it is a failed
      // preparation all the same.
      failure = Error(e.what());
    }
  }

  if (failure) {
    const std::optional<std::uint64_t> latest = latest_of(*read_state());
    if (!latest || *latest != number) {
      return fmt::format(
          "Activation request {} for '{}' was superseded by request {} before its failed build "
          "could publish.",
          number, name, latest_text(latest));
    }
    throw Error(fmt::format("activation request {} for '{}' failed during preparation: {}", number,
                            name, failure->message()));
  }

  std::optional<std::string> note;
  std::optional<Error> commit_failure;
  std::optional<std::string> answer;  // set when the request does not publish
  // Nothing below throws while the write guard is held: an exception unwinding through it
  // would poison the activation state for every later caller.
  [&] {
    auto w = write_state();
    const std::optional<std::uint64_t> latest = latest_of(*w);
    if (!latest || *latest != number) {
      // The prepared build is dropped after the lock is released (it outlives this scope).
      answer = fmt::format(
          "Activation request {} for '{}' was superseded by request {} before publication; its "
          "prepared build was discarded.",
          number, name, latest_text(latest));
      return;
    }
    if (target.refresh && !refresh_still_applies(*w, name, target)) {
      answer = fmt::format(
          "Refresh request {} for '{}' was abandoned: the active root moved to {} while it "
          "rebuilt, and a refresh never changes which root is active. Its prepared build was "
          "discarded.",
          number, name, describe_active_state(*w));
      return;
    }
    try {
      note = prepared->commit();
    } catch (Error& e) {
      commit_failure = std::move(e);
      return;
    } catch (const std::exception& e) {
      commit_failure = Error(e.what());
      return;
    }

    // A local workspace that started without a root gets its state directory in the first
    // root it activates.
    if (is_local_ && base_dir().empty()) {
      const std::string state = source.dir + (source.dir.ends_with('/') ? "" : "/") + ".mcp-workspace";
      std::error_code ec;
      fs::create_directories(state, ec);
      if (!ec && fs::is_directory(state, ec)) {
        set_state_dir(source.dir);
        touch_entry(name, source.action);
      } else {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        log::event(log::Level::Warn, log::kWorkspaceTarget,
                   fmt::format("failed to create local-workspace dir {}: {}", utf8_lossy(state), ec.message()));
      }
    }

    std::optional<std::vector<std::string>> published_revs;
    if (plan.kind == BuildPlan::Kind::Revs) published_revs = plan.revs;
    if (plan.kind != BuildPlan::Kind::Skip) {
      record_build(name, source.sha,
                   plan.kind == BuildPlan::Kind::Revs ? revs : std::optional<RevsRequest>());
    }
    w->active_repo = name;
    w->active_root = source.dir;
    w->published = PublishedActivation{name, source.dir, source.sha, std::move(published_revs), number};
  }();
  if (commit_failure) {
    throw Error(fmt::format("activation request {} for '{}' failed during commit", number, name),
                std::move(*commit_failure));
  }
  if (answer) return *answer;

  std::string text = fmt::format("{} '{}' at {}.{}", shown_action(source.action), name,
                                 utf8_lossy(source.dir),
                                 plan.kind == BuildPlan::Kind::Skip
                                     ? " [build skipped: HEAD matches last-built SHA]"
                                     : "");
  if (plan.kind == BuildPlan::Kind::Revs) text += "\nrevs: " + fmt::format("{}", fmt::join(plan.revs, ", "));
  if (note && !note->empty()) text += "\n\n" + *note;
  return text;
}

}  // namespace tovlex::quillet
