/*
 * Tests workspaces from opening to locking: local and repository workspaces, the with_ builders,
 * the path and remote URL helpers, and the lock order. A builder takes a handle by move and
 * changes the workspace only while nothing else shares it, so the tests make extra holders just
 * where they expect a refusal. Failures are compared by their full message, and weak_ptr observers
 * show that hooks and transactions are let go. Expected roots pass through canonical() because a
 * workspace keeps the resolved path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "engine/util/error.h"
#include "quillet/error.h"
#include "quillet/github_host.h"
#include "quillet/workspace/git_fixture.h"
#include "quillet/workspace/workspace.h"

namespace tovlex::quillet::ws_test {
namespace {

namespace fs = std::filesystem;

// Resolves symlinks, which the temporary directory's own path may contain. It throws for a path
// that does not exist, so call it only after the directory has been made.
std::string canonical(const std::string& p) { return fs::canonical(p).string(); }

// A new fixture object is built for each test, so directories made under top_ by one test are not
// seen through the fixture of another.
class LocalWorkspace : public ::testing::Test {
 protected:
  GitIsolation isolation_;
  TempDir top_{"quillet_local_"};
};

TEST_F(LocalWorkspace, OpensOnTheCanonicalRoot) {
  fs::create_directories(top_.child("srv/a"));
  fs::create_symlink(top_.child("srv/a"), top_.child("link"));
  const std::string real = canonical(top_.child("srv/a"));
  // Three spellings of one directory: plain, with a trailing slash, and through a symlink. Each
  // must give the same root.
  for (const std::string& given : {top_.child("srv/a"), top_.child("srv/a/"), top_.child("link")}) {
    WorkspaceHandle ws = Workspace::open_local(given);
    EXPECT_EQ(ws->root(), real) << given;
    EXPECT_EQ(ws->active_root(), real);
    // The name comes from the resolved root, so opening through link gives local/a and not
    // local/link.
    EXPECT_EQ(ws->active_repo(), "local/a");
    EXPECT_TRUE(ws->is_local());
    EXPECT_EQ(ws->stale_after_days(), 4294967295u);
    EXPECT_EQ(ws->root_origin(), RootOrigin::Operator);
    EXPECT_FALSE(ws->sandbox_root().has_value());
    EXPECT_FALSE(ws->adopt_client_roots());
    // Opening creates this directory. The second and third rounds find it already there and must
    // succeed as well.
    EXPECT_TRUE(fs::is_directory(real + "/.mcp-workspace"));
    EXPECT_EQ(ws->inventory_path(), real + "/.mcp-workspace/inventory.json");
    EXPECT_EQ(ws->read_state()->latest_request, std::nullopt);
  }
}

TEST_F(LocalWorkspace, OpeningFailures) {
  fs::create_directories(top_.child("blocked"));
  // A regular file occupies the name of the state directory, so the root passes its check and the
  // failure comes only when that directory is created.
  write_text(top_.child("blocked/.mcp-workspace"), "a file");
  write_text(top_.child("file"), "x");
  // This message shows the resolved path, while the two for a bad root repeat the path as it was
  // given.
  const std::string blocked_state = canonical(top_.child("blocked")) + "/.mcp-workspace";
  struct Case {
    std::string root;
    std::string message;
    bool has_cause;
  };
  const Case cases[] = {
      {top_.child("missing"),
       "local workspace root does not exist or is not a directory: " + top_.child("missing"), false},
      {top_.child("file"),
       "local workspace root does not exist or is not a directory: " + top_.child("file"), false},
      {top_.child("blocked"), "failed to create local-workspace dir " + blocked_state, true},
  };
  for (const Case& c : cases) {
    auto hook = std::make_shared<const PostActivateHook>([](const std::string&, const std::string&) {});
    // Observes the hook without owning it. The hook is moved into open_local, so it must be gone
    // once the exception has been handled.
    std::weak_ptr<const PostActivateHook> watch = hook;
    try {
      Workspace::open_local(c.root, std::move(hook));
      ADD_FAILURE() << c.root;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.cause() != nullptr, c.has_cause) << c.message;
    }
    EXPECT_TRUE(watch.expired()) << "the hook is released on failure";
  }
}

// An existing state directory is no error, and files already in it survive the opening.
TEST_F(LocalWorkspace, ExistingStateDirectoryIsKept) {
  fs::create_directories(top_.child("r/.mcp-workspace"));
  write_text(top_.child("r/.mcp-workspace/keep"), "k");
  Workspace::open_local(top_.child("r"));
  EXPECT_TRUE(fs::exists(top_.child("r/.mcp-workspace/keep")));
}

TEST_F(LocalWorkspace, SandboxRoot) {
  fs::create_directories(top_.child("srv/a/b"));
  // A sibling whose path begins with the text of srv/a. A plain string prefix test would wrongly
  // place it inside that boundary.
  fs::create_directories(top_.child("srv/ab"));
  const std::string srv_a = canonical(top_.child("srv/a"));

  // The root itself, and a directory above it, are valid boundaries.
  for (const std::string& sandbox : {top_.child("srv/a/b"), top_.child("srv/a")}) {
    // The handle goes straight from open_local into the builder, so it is the only holder, as the
    // builder requires.
    WorkspaceHandle ws = Workspace::with_sandbox_root(Workspace::open_local(top_.child("srv/a/b")), sandbox);
    EXPECT_EQ(ws->sandbox_root(), canonical(sandbox));
  }

  struct Case {
    std::string root;
    std::string sandbox;
    std::string message;
  };
  // The containment message shows both paths resolved; a boundary that does not exist cannot be
  // resolved and is shown as given.
  const Case cases[] = {
      {top_.child("srv/ab"), top_.child("srv/a"),
       "active root " + canonical(top_.child("srv/ab")) + " is outside sandbox_root " + srv_a +
           ": the configured root must lie inside the containment boundary"},
      {top_.child("srv/a"), top_.child("nope"),
       "sandbox_root does not exist or is not a directory: " + top_.child("nope")},
  };
  for (const Case& c : cases) {
    try {
      Workspace::with_sandbox_root(Workspace::open_local(c.root), c.sandbox);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST_F(LocalWorkspace, SandboxRootAfterACloneFailsEvenWhenEveryCheckPasses) {
  fs::create_directories(top_.child("r"));
  WorkspaceHandle ws = Workspace::open_local(top_.child("r"));
  WorkspaceHandle other = ws;
  // Stays valid after ws is moved away, because other still holds the workspace.
  Workspace* raw = ws.get();
  try {
    // The root is a valid boundary for itself, so sharing is the one reason left for this call to
    // fail.
    Workspace::with_sandbox_root(std::move(ws), top_.child("r"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "with_sandbox_root called after the workspace was cloned; the "
                           "containment boundary " +
                               canonical(top_.child("r")) + " would not be enforced");
  }
  EXPECT_FALSE(raw->sandbox_root().has_value());
  EXPECT_EQ(other.strong_count(), 1u) << "the failed builder released its handle";
  // A Weak holder counts as sharing too.
  Weak<Workspace> weak(other);
  // other is now the only strong handle, so it is the Weak alone that makes the builder refuse.
  EXPECT_THROW(Workspace::with_sandbox_root(std::move(other), top_.child("r")), Error);
}

// The handle is unshared and the directory exists, so the kind of workspace is what gets refused.
TEST_F(LocalWorkspace, SandboxRootOnARepositoryWorkspaceNamesGithub) {
  WorkspaceHandle ws = Workspace::init_repos(top_.child("ws"), 7);
  try {
    Workspace::with_sandbox_root(std::move(ws), top_.path());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "sandbox_root is only valid for local workspaces (this one is github)");
  }
}

// Unlike with_sandbox_root, which throws on a shared handle, these two builders log a warning and
// hand the workspace back unchanged.
TEST(WorkspaceBuilders, ChangeOnlyAnUnsharedHandleAndWarnOtherwise) {
  TempDir dir("quillet_builders_");
  LogRecorder logs;
  WorkspaceHandle ws = Workspace::init_repos(dir.child("ws"), 3);

  // The transactions are never run here. They serve as distinct objects whose identity and release
  // can be checked, so returning null does no harm.
  auto first = std::make_shared<const ActivationTransaction>(
      [](const ActivationRequest&) { return std::unique_ptr<PreparedActivation>(); });
  auto second = std::make_shared<const ActivationTransaction>(
      [](const ActivationRequest&) { return std::unique_ptr<PreparedActivation>(); });
  std::weak_ptr<const ActivationTransaction> first_seen = first;
  // first is moved in, leaving the workspace as its only owner; replacing it on the next line must
  // then destroy it. second is passed as a copy so that it can be compared afterwards.
  ws = Workspace::with_activation_transaction(std::move(ws), std::move(first));
  ws = Workspace::with_activation_transaction(std::move(ws), second);
  EXPECT_TRUE(first_seen.expired()) << "the earlier transaction is released";
  EXPECT_EQ(ws->activation_transaction(), second);
  ws = Workspace::with_adopt_client_roots(std::move(ws));
  EXPECT_TRUE(ws->adopt_client_roots());
  EXPECT_TRUE(logs.with_target(log::kWorkspaceTarget).empty());

  TempDir dir2("quillet_builders_");
  WorkspaceHandle shared = Workspace::init_repos(dir2.child("ws"), 3);
  // This second holder is what makes the three builder calls below refuse.
  WorkspaceHandle clone = shared;
  auto third = std::make_shared<const ActivationTransaction>(
      [](const ActivationRequest&) { return std::unique_ptr<PreparedActivation>(); });
  std::weak_ptr<const ActivationTransaction> third_seen = third;
  // Called twice to show that the warning is repeated for each call and not given once per
  // workspace.
  shared = Workspace::with_adopt_client_roots(std::move(shared));
  shared = Workspace::with_adopt_client_roots(std::move(shared));
  shared = Workspace::with_activation_transaction(std::move(shared), std::move(third));
  // clone and shared refer to one workspace, so reading through clone shows that the refused calls
  // left it alone.
  EXPECT_FALSE(clone->adopt_client_roots());
  EXPECT_EQ(clone->activation_transaction(), nullptr);
  EXPECT_TRUE(third_seen.expired()) << "a refused transaction is released";
  const auto warns = logs.with_target(log::kWorkspaceTarget);
  // Two refused adoptions and one refused transaction, in call order. The successful builders
  // above logged nothing, as was checked there, so they add no lines.
  ASSERT_EQ(warns.size(), 3u) << "one line per call";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(warns[i].level, log::Level::Warn);
    EXPECT_EQ(warns[i].message,
              "with_adopt_client_roots called after the workspace was cloned; client roots will "
              "not be adopted");
  }
  EXPECT_EQ(warns[2].message,
            "with_activation_transaction called after the workspace was cloned; transaction not "
            "attached");
}

// Whole components are compared: /srv/ab is not inside /srv/a, a path lies inside itself, a
// trailing slash makes no difference, and the relative srv/a is not inside /srv/a.
TEST(WorkspacePaths, LiesInsideIsComponentWise) {
  struct Case {
    std::string path, dir;
    bool inside;
  };
  const Case cases[] = {
      {"/srv/a/b", "/srv/a", true}, {"/srv/ab", "/srv/a", false}, {"/srv/a", "/srv/a", true},
      {"/srv/a/", "/srv/a", true},  {"/srv", "/srv/a", false},    {"/x", "/", true},
      {"srv/a", "/srv/a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(path_lies_inside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;
}

TEST(WorkspacePaths, LocalRepoName) {
  EXPECT_EQ(local_repo_name("/srv/a"), "local/a");
  EXPECT_EQ(local_repo_name("/srv/a/"), "local/a");
  // The root directory has no last component to take a name from, so local stands in for it.
  EXPECT_EQ(local_repo_name("/"), "local/local");
  // The byte 0xFF is not valid UTF-8 and becomes the replacement character U+FFFD, which is the
  // three bytes EF BF BD.
  EXPECT_EQ(local_repo_name("/srv/caf\xff"), "local/caf\xEF\xBF\xBD");
}

TEST(WorkspacePaths, NextCanonicalRootSkipsWhatDoesNotResolve) {
  TempDir dir("quillet_roots_");
  fs::create_directories(dir.child("b"));
  fs::create_directories(dir.child("c"));
  const std::vector<std::string> roots = {dir.child("missing"), dir.child("b"), dir.child("c/")};
  // Passed by reference and moved on by each call, so the search resumes where it stopped: the
  // first call skips missing and returns b, the second returns c without its slash, and the third
  // finds the list used up.
  auto it = roots.cbegin();
  EXPECT_EQ(next_canonical_root(it, roots.cend()), canonical(dir.child("b")));
  EXPECT_EQ(next_canonical_root(it, roots.cend()), canonical(dir.child("c")));
  EXPECT_EQ(next_canonical_root(it, roots.cend()), std::nullopt);
}

TEST(GithubRemote, RepositoryFromRemoteUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> repo;
  };
  // After a known prefix ending in the host, exactly two non-empty parts must remain. That rules
  // out a longer host that merely starts with github.com, a third part such as tree, a lone owner
  // and an empty owner.
  const Case cases[] = {
      {"git@github.com:acme/widget.git", "acme/widget"},
      {"https://github.com/acme/widget/", "acme/widget"},
      // ".git" comes off before the trailing "/", so here it stays.
      {"https://github.com/acme/widget.git/", "acme/widget.git"},
      {"http://github.com/acme/widget", "acme/widget"},
      {"ssh://git@github.com/acme/widget.git", "acme/widget"},
      {"https://gitlab.com/acme/widget", std::nullopt},
      {"https://github.com.evil.example/acme/widget", std::nullopt},
      {"https://github.com/acme/widget/tree", std::nullopt},
      {"https://github.com/acme", std::nullopt},
      {"https://github.com//widget", std::nullopt},
      {"HTTPS://github.com/acme/widget", std::nullopt},  // the prefixes are case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(github_repo_from_remote(c.url, "github.com"), c.repo) << c.url;
  // The host is compared together with its port, so a local server can take the place of the
  // public one.
  EXPECT_EQ(github_repo_from_remote("http://127.0.0.1:8080/acme/widget", "127.0.0.1:8080"), "acme/widget");
}

TEST(GithubRemote, WebHostSetting) {
  struct Case {
    std::optional<std::string> setting;
    std::string host;
  };
  // A bare host with an optional numeric port is accepted. A scheme, a path, an empty port or one
  // with letters falls back to github.com, as does an empty or unset value.
  const Case cases[] = {
      {std::nullopt, "github.com"},        {"", "github.com"},
      {"127.0.0.1:8080", "127.0.0.1:8080"}, {"ghe.example.com", "ghe.example.com"},
      {"https://x.example", "github.com"},  {"x.example/path", "github.com"},
      {"x.example:", "github.com"},         {"x.example:80a", "github.com"},
  };
  for (const Case& c : cases) {
    // Restores the previous value at the end of each round; an empty optional unsets the variable,
    // so a value set outside the test cannot interfere.
    testing_support::ScopedEnv env(kGithubWebHostSetting, c.setting);
    EXPECT_EQ(github_web_host(), c.host) << c.setting.value_or("<unset>");
  }
}

TEST_F(LocalWorkspace, DetectGithubRepo) {
  ScratchRepo repo;
  // Opened once and kept while the remote and the environment change, so each answer below must
  // come from a new look and not from one remembered at opening.
  WorkspaceHandle ws = Workspace::open_local(repo.path());
  EXPECT_EQ(ws->detect_github_repo(), std::nullopt) << "no origin";
  git_ok(repo.path(), {"remote", "add", "origin", "git@github.com:acme/widget.git"});
  EXPECT_EQ(ws->detect_github_repo(), "acme/widget");
  git_ok(repo.path(), {"remote", "set-url", "origin", "http://127.0.0.1:9/acme/widget"});
  // The path has the right shape, but the host does not match until the setting below names it.
  EXPECT_EQ(ws->detect_github_repo(), std::nullopt);
  {
    testing_support::ScopedEnv host(kGithubWebHostSetting, "127.0.0.1:9");
    EXPECT_EQ(ws->detect_github_repo(), "acme/widget");
  }
  fs::create_directories(top_.child("plain"));
  EXPECT_EQ(Workspace::open_local(top_.child("plain"))->detect_github_repo(), std::nullopt);
  // A repository workspace answers with its active repository, which starts unset.
  EXPECT_EQ(Workspace::init_repos(top_.child("ws"), 1)->detect_github_repo(), std::nullopt);
}

// The order is root operation, serial, state, inventory. Asking for a lock that comes before one
// already held on the same thread throws InternalError instead of waiting.
TEST(WorkspaceLocks, OrderIsCheckedOnEachThread) {
  TempDir dir("quillet_locks_");
  WorkspaceHandle ws = Workspace::init_repos(dir.child("ws"), 1);
  {
    // The documented order passes.
    auto root_op = ws->read_root_op();
    auto serial = ws->lock_serial();
    auto state = ws->write_state();
    auto inventory = ws->lock_inventory();
  }
  {
    // Inventory is last in the order, so while it is held both state and serial must be refused.
    auto inventory = ws->lock_inventory();
    EXPECT_THROW(ws->read_state(), InternalError);
    EXPECT_THROW(ws->lock_serial(), InternalError);
  }
  {
    auto state = ws->read_state();
    EXPECT_THROW(ws->read_root_op(), InternalError);
    EXPECT_THROW(ws->read_state(), InternalError) << "a second read on one thread can deadlock";
    // Another thread keeps its own account.
    std::thread([&] { EXPECT_NO_THROW(ws->lock_inventory()); }).join();
  }
  // Everything was released: the same order works again.
  auto state = ws->write_state();
  // A refused attempt must leave no trace: if one above were still counted as held on this thread,
  // taking state and inventory here would throw.
  auto inventory = ws->lock_inventory();
}

}  // namespace
}  // namespace tovlex::quillet::ws_test
