/*
 * Drives repository activation end to end against scratch git repositories, with a recording host
 * in the place of the builder, and checks the answers, the build plans and the published state.
 * The fixture gives each scenario a new workspace, so request numbers start at 1 and the expected
 * messages can name them. One request can be parked inside its preparation while another request,
 * or a deletion, runs to its end on the test thread. The last two tests cover a workspace built
 * through a hook and the fingerprint of a local directory tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "engine/datatypes/hashing.h"

#include "quillet/workspace/activation_fixture.h"

namespace tovlex::quillet::ws_test {
namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order of declaration: the workspace goes first, then its host,
// and the scratch directories last, so nothing is removed from under a live workspace.
class Activations : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_.add("a/b");
    upstream_.add("c/d");
    fresh();
  }
  // A new workspace with a new recording host.
  void fresh() {
    // Lets go of the old workspace before host_ is replaced on the next line; in the other order
    // ws_ would still hold the transaction of a destroyed recorder.
    ws_ = WorkspaceHandle();
    host_ = std::make_unique<RecordingTransaction>();
    // The counter gives "ws1", "ws2" and so on under one scratch directory. Reusing a directory
    // would leave the earlier clone in place, and a first activation would no longer answer
    // "Cloned".
    ws_dir_ = top_.child("ws" + std::to_string(++generation_));
    ws_ = Workspace::init_repos(ws_dir_, 30);
    // The handle is moved in and the returned one takes its place, so ws_ must not be used between
    // the two.
    ws_ = Workspace::with_activation_transaction(std::move(ws_), host_->transaction());
  }
  std::string activate(const std::string& name, bool force = false,
                       std::optional<RevsRequest> revs = std::nullopt) {
    return ws_->clone_or_update(name, force, revs, ActivationTarget{});
  }
  // Passes the active root as it stands at the time of the call. With nothing active the optional
  // is empty, and the refresh is turned away before it starts.
  std::string refresh(const std::string& name) {
    return ws_->clone_or_update(name, false, std::nullopt, ActivationTarget{true, ws_->active_root()});
  }
  std::string clone_dir(const std::string& name) { return ws_dir_ + "/repos/" + name; }

  Upstream upstream_;
  TempDir top_{"quillet_act_"};
  int generation_ = 0;
  std::string ws_dir_;
  std::unique_ptr<RecordingTransaction> host_;
  WorkspaceHandle ws_;
};

// Holds the preparation of request `held` until the test lets it go, after telling the test it
// is inside.
struct HeldPreparation {
  std::uint64_t held = 1;
  Gate inside;
  Gate release;
  bool fail = false;
  // The callback keeps a pointer to this object, so the object must outlive each preparation the
  // host runs. Install it before starting the request that is to be held.
  void install(RecordingTransaction& t) {
    t.on_prepare = [this](const ActivationRequest& r) {
      // Other requests pass straight through, which lets the overtaking activation finish while
      // the held one waits.
      if (r.number != held) return;
      // Opening comes before waiting: the test opens `release` only after it has seen `inside`, so
      // the reverse order would deadlock.
      inside.open();
      release.wait();
      // Thrown only after the release, so the failure arrives when the newer request has already
      // published.
      if (fail) throw Error("builder crashed");
    };
  }
};

TEST_F(Activations, AnOvertakenRequestDiscardsItsBuildAndTheNewerOnePublishes) {
  struct Case {
    const char* what;
    bool first_is_refresh;  // a/b is activated first, then refreshed
    bool first_fails;
    std::string expected;
  };
  // In the first and third rows the held request is 1 and the overtaking one 2. The refresh row
  // needs an activation beforehand, so its numbers move up to 2 and 3.
  const Case cases[] = {
      {"activation overtaken by an activation", false, false,
       "Activation request 1 for 'a/b' was superseded by request 2 before publication; its prepared "
       "build was discarded."},
      {"refresh overtaken by an activation", true, false,
       "Activation request 2 for 'a/b' was superseded by request 3 before publication; its prepared "
       "build was discarded."},
      {"failed preparation after a newer activation", false, true,
       "Activation request 1 for 'a/b' was superseded by request 2 before its failed build could "
       "publish."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    HeldPreparation hold;
    hold.fail = c.first_fails;
    if (c.first_is_refresh) {
      ASSERT_EQ(activate("a/b"), "Cloned 'a/b' at " + clone_dir("a/b") + ".");
      hold.held = 2;
    }
    hold.install(*host_);
    // Needs its own thread because the call blocks inside the preparation. The references it
    // captures stay valid, since the result is collected within the same loop pass.
    auto first = std::async(std::launch::async, [&] { return c.first_is_refresh ? refresh("a/b") : activate("a/b"); });
    // By now the first request has its number and is preparing. Without this wait the c/d
    // activation could be numbered first, and nothing would be overtaken.
    hold.inside.wait();
    // This must return while the first request is still parked, so it also shows that one
    // preparation does not block another activation.
    EXPECT_EQ(activate("c/d"), "Cloned 'c/d' at " + clone_dir("c/d") + ".");
    hold.release.open();
    EXPECT_EQ(first.get(), c.expected);
    EXPECT_EQ(ws_->active_repo(), "c/d");
    EXPECT_EQ(ws_->active_root(), clone_dir("c/d"));
    const auto state = ws_->read_state();
    ASSERT_TRUE(state->published);
    EXPECT_EQ(state->published->name, "c/d");
    // The third row throws inside its preparation, so only the other two are checked for a
    // discarded build.
    if (!c.first_fails) {
      const auto dropped = host_->dropped();
      EXPECT_EQ(dropped, std::vector<std::uint64_t>{hold.held});
    }
  }
}

TEST_F(Activations, PlansAndAnswers) {
  EXPECT_EQ(activate("a/b"), "Cloned 'a/b' at " + clone_dir("a/b") + ".");
  // Nothing new upstream, built from this commit, published for this directory: skipped.
  EXPECT_EQ(activate("a/b"), "Activated (already up to date) 'a/b' at " + clone_dir("a/b") +
                                 ". [build skipped: HEAD matches last-built SHA]");
  // Forcing builds again although HEAD has not moved, and the answer loses its skip note.
  EXPECT_EQ(activate("a/b", true), "Activated (already up to date) 'a/b' at " + clone_dir("a/b") + ".");
  upstream_.commit("a/b", "NEW", "x");
  EXPECT_EQ(refresh("a/b"), "Updated 'a/b' at " + clone_dir("a/b") + ".");
  EXPECT_TRUE(fs::exists(clone_dir("a/b") + "/NEW")) << "the clone was reset to the new commit";

  const auto requests = host_->requests();
  // The skipped activation reaches the host as well, with a Skip plan and a number of its own, so
  // the numbers run from 1 to 4 without a gap.
  ASSERT_EQ(requests.size(), 4u);
  const BuildPlan::Kind kinds[] = {BuildPlan::Kind::Head, BuildPlan::Kind::Skip, BuildPlan::Kind::Head,
                                   BuildPlan::Kind::Head};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].plan.kind, kinds[i]) << i;
    EXPECT_EQ(requests[i].number, i + 1);
    EXPECT_EQ(requests[i].dir, clone_dir("a/b"));
  }
  const auto entry = ws_->load_inventory_locked().at("a/b");
  // The skip counts as an access too: one clone, one skip, one forced build and one refresh make
  // 4.
  EXPECT_EQ(entry.access_count, 4u);
  EXPECT_EQ(entry.last_built_sha, git_rev_parse(clone_dir("a/b"), "HEAD"));
  EXPECT_EQ(ws_->read_state()->published->request, 4u);
}

TEST_F(Activations, RevisionRequestsBuildTheResolvedList) {
  upstream_.tag("a/b", "v1.0.0");
  upstream_.tag("a/b", "v1.1.0");
  upstream_.tag("a/b", "v1.2.0");
  activate("a/b");
  // A count of 2 takes the last two of the three tags and adds HEAD at the end, hence v1.1.0,
  // v1.2.0, HEAD.
  EXPECT_EQ(activate("a/b", false, RevsRequest::count(2)),
            "Activated (already up to date) 'a/b' at " + clone_dir("a/b") + ".\nrevs: v1.1.0, v1.2.0, HEAD");
  const auto last = host_->requests().back();
  EXPECT_EQ(last.plan.kind, BuildPlan::Kind::Revs);
  EXPECT_EQ(last.plan.revs, (std::vector<std::string>{"v1.1.0", "v1.2.0", "HEAD"}));
  // The inventory keeps the request as it was asked, a count of 2, while the published state holds
  // the list it was resolved to.
  EXPECT_EQ(ws_->load_inventory_locked().at("a/b").last_built_revs, RevsRequest::count(2));
  EXPECT_EQ(ws_->read_state()->published->revs, last.plan.revs);
  // Built with revisions, so a plain activation is no longer a skip.
  EXPECT_EQ(host_->requests().size(), 2u);
  activate("a/b");
  EXPECT_EQ(host_->requests().back().plan.kind, BuildPlan::Kind::Head);
}

TEST_F(Activations, FailuresKeepWhatWasPublished) {
  activate("a/b");
  // A copy, so the comparison at the end does not depend on what the three failures do to the
  // state.
  const PublishedActivation before = *ws_->read_state()->published;

  // Stays installed for the rest of the test: it refuses c/d, and for other names it returns the
  // note that the last activation expects.
  host_->on_commit = [](const ActivationRequest& r) -> std::optional<std::string> {
    if (r.name == "c/d") throw Error("graph swap refused");
    return "built " + r.name;
  };
  try {
    activate("c/d");
    ADD_FAILURE() << "a failed commit is an error";
  } catch (const Error& e) {
    // A commit failure keeps its reason as the cause. A preparation failure, checked next, has the
    // reason joined to the message and no cause, so "deep reason" does not appear.
    EXPECT_EQ(e.message(), "activation request 2 for 'c/d' failed during commit");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "graph swap refused");
  }
  // Request 3 fails here before it can reach the commit callback, which would refuse it as well.
  host_->on_prepare = [](const ActivationRequest& r) {
    if (r.number == 3) throw Error("builder crashed", Error("deep reason"));
  };
  try {
    activate("c/d");
    ADD_FAILURE() << "a failed preparation is an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "activation request 3 for 'c/d' failed during preparation: builder crashed");
    EXPECT_EQ(e.cause(), nullptr);
  }
  try {
    // No upstream of this name was added, so the clone itself fails. The request has taken number
    // 4 by then.
    activate("x/missing");
    ADD_FAILURE() << "a failed clone is an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "activation request 4 source preparation failed");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_TRUE(e.cause()->message().starts_with("git clone failed: ")) << e.cause()->message();
  }
  {
    // Numbers are used up by failures, so the latest is 4 while the published request is still 1.
    const auto state = ws_->read_state();
    EXPECT_EQ(state->active_repo, "a/b");
    EXPECT_EQ(state->published->request, before.request);
    EXPECT_EQ(state->published->sha, before.sha);
    EXPECT_EQ(state->latest_activation, 4u);
  }
  // The note of a successful commit follows the answer after a blank line.
  EXPECT_EQ(activate("a/b", true), "Activated (already up to date) 'a/b' at " + clone_dir("a/b") +
                                       ".\n\nbuilt a/b");
}

TEST_F(Activations, FailedFetchFailsTheUpdate) {
  activate("a/b");
  upstream_.commit("a/b", "NEW", "x");
  // Moving the bare repository away breaks the fetch but leaves the clone on disk, so this is a
  // failed update and not a failed clone.
  fs::rename(upstream_.bare("a/b"), upstream_.bare("a/b") + ".gone");
  // The update runs as activation request 2, and its error comes back as text, with the message
  // and its causes joined by colons, instead of being thrown.
  const std::string answer = ws_->repo_management(std::nullopt, false, true, false, std::nullopt);
  EXPECT_TRUE(answer.starts_with("update failed: activation request 2 source preparation failed: git "
                                 "fetch failed: "))
      << answer;
  EXPECT_FALSE(fs::exists(clone_dir("a/b") + "/NEW"));
  EXPECT_EQ(host_->requests().size(), 1u) << "nothing is built after a failed fetch";
}

TEST_F(Activations, RefreshesOfASourceThatIsNoLongerActive) {
  // Before it starts: no number is used up.
  EXPECT_EQ(refresh("a/b"),
            "Refresh of 'a/b' was abandoned before it started: the active root is now nothing. Nothing "
            "was rebuilt — a refresh never changes which root is active.");
  activate("a/b");
  EXPECT_EQ(host_->requests().back().number, 1u);

  // While it rebuilds: the repository is deleted, which clears the active source.
  HeldPreparation hold;
  // The activation above was request 1, so the refresh about to start is 2.
  hold.held = 2;
  hold.install(*host_);
  auto refreshing = std::async(std::launch::async, [&] { return refresh("a/b"); });
  hold.inside.wait();
  // The deletion completes while the refresh is parked in its preparation. The refresh notices the
  // cleared root only after its release.
  EXPECT_EQ(ws_->repo_management("a/b", true, false, false, std::nullopt),
            "Deleted repo. Active repo cleared.");
  hold.release.open();
  EXPECT_EQ(refreshing.get(),
            "Refresh request 2 for 'a/b' was abandoned: the active root moved to nothing while it "
            "rebuilt, and a refresh never changes which root is active. Its prepared build was "
            "discarded.");
  EXPECT_EQ(ws_->active_repo(), std::nullopt);
  EXPECT_EQ(host_->dropped(), std::vector<std::uint64_t>{2});
}

// Without a transaction the workspace's hooks are the build, one activation at a time.
TEST(ActivationHooks, HooksBuildAndRootSwitchesInsideThemAreRefused) {
  Upstream upstream;
  upstream.add("a/b");
  upstream.tag("a/b", "v1.0.0");
  TempDir top("quillet_hooks_");
  fs::create_directories(top.child("root/sub"));
  std::vector<std::string> seen;
  // The hook must exist before the workspace it calls into, so the pointer is filled in
  // afterwards. This works because opening a workspace does not run the hook.
  Workspace* self = nullptr;
  auto hook = std::make_shared<const PostActivateHook>([&](const std::string& dir, const std::string& name) {
    seen.push_back(name + "@" + dir);
    EXPECT_EQ(activation_hook_depth(), 1u);
    const std::string refused = self->set_root_dir(top.child("root/sub"), std::nullopt);
    EXPECT_TRUE(refused.starts_with("set_root_dir was called from inside an activation hook.")) << refused;
    EXPECT_FALSE(self->adopt_client_root(top.child("root/sub")).ok);
  });
  WorkspaceHandle ws = Workspace::open_local(top.child("root"), hook);
  self = ws.get();
  // The workspace reports resolved paths, so the expected strings need the canonical root in case
  // the temporary directory lies behind a symbolic link.
  const std::string root = fs::canonical(top.child("root")).string();
  EXPECT_EQ(ws->set_root_dir(top.child("root/sub"), std::nullopt), "Cloned 'local/sub' at " + root + "/sub.");
  EXPECT_EQ(activation_hook_depth(), 0u);
  // Exactly one entry: neither the opening nor the two refused switches ran the hook.
  EXPECT_EQ(seen, std::vector<std::string>{"local/sub@" + root + "/sub"});
  EXPECT_EQ(ws->active_root(), root + "/sub");

  // A revision request without a revisions hook builds the tree as it is, without a revs line.
  seen.clear();
  WorkspaceHandle plain = Workspace::init_repos(top.child("ws"), 30, hook);
  // The same hook now serves the second workspace, so the pointer has to move before the
  // activation runs it.
  self = plain.get();
  EXPECT_EQ(plain->clone_or_update("a/b", false, RevsRequest::count(1), ActivationTarget{}),
            "Cloned 'a/b' at " + top.child("ws") + "/repos/a/b.");
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(plain->load_inventory_locked().at("a/b").last_built_revs, std::nullopt);
}

TEST(LocalFingerprint, SeesMetadataChangesAndIgnoresWhatTheWalkSkips) {
  GitIsolation isolation;
  TempDir top("quillet_fp_");
  const std::string d = top.child("tree");
  fs::create_directories(d);
  SipHasher13 nothing(SipKey{0, 0});
  // An empty tree adds nothing to the hash, so the result equals that of a hasher finished without
  // input.
  EXPECT_EQ(fingerprint_local_root(d), fmt::format("local-{:016x}", nothing.finish()));

  git_ok(d, {"init", "-q"});
  write_text(d + "/.gitignore", "out/\n");
  write_text(d + "/a.txt", "aaaa");
  const std::string base = fingerprint_local_root(d);
  EXPECT_TRUE(base.starts_with("local-"));
  // Six characters of "local-" and sixteen hexadecimal digits.
  EXPECT_EQ(base.size(), 22u);
  EXPECT_EQ(fingerprint_local_root(d), base) << "stable while nothing changes";

  fs::create_directories(d + "/out");
  write_text(d + "/out/build.bin", "ignored");
  write_text(d + "/.env", "SECRET=1");
  EXPECT_EQ(fingerprint_local_root(d), base) << "ignored and hidden files play no part";

  // Same size, same second: the nanoseconds, the change time and the inode still see it.
  write_text(d + "/a.txt", "bbbb");
  EXPECT_NE(fingerprint_local_root(d), base);
}

}  // namespace
}  // namespace tovlex::quillet::ws_test
