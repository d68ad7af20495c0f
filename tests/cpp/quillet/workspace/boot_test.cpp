/*
 * Starts workspaces from a set of boot options, as a repository workspace or a local one, and
 * checks what ends up on disk and in the handle. Failures are expected as a pair: a general
 * message for the step that failed, with the exact reason as its cause. A last test covers how the
 * active source is put into words.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "quillet/error.h"
#include "quillet/workspace/boot.h"
#include "quillet/workspace/git_fixture.h"

namespace tovlex::quillet::ws_test {
namespace {

namespace fs = std::filesystem;

// Its prepare function returns a null build, which is enough because the test only compares the
// transaction pointer and activates nothing.
std::shared_ptr<const ActivationTransaction> recording_transaction() {
  return std::make_shared<const ActivationTransaction>(
      [](const ActivationRequest&) { return std::unique_ptr<PreparedActivation>(); });
}

class WorkspaceBoot : public ::testing::Test {
 protected:
  TempDir top_{"quillet_boot_"};
};

TEST_F(WorkspaceBoot, RepositoryWorkspaceOnAnEmptyDirectory) {
  WorkspaceBootOptions o;
  o.dir = top_.child("d");
  o.stale_after_days = 14;
  o.transaction = recording_transaction();
  WorkspaceHandle ws = boot_workspace(o);
  EXPECT_TRUE(fs::is_directory(o.dir + "/repos"));
  EXPECT_EQ(read_text(o.dir + "/inventory.json"), "{}");
  EXPECT_EQ(ws->activation_transaction(), o.transaction);
  EXPECT_EQ(ws.strong_count(), 1u) << "the boot keeps no reference of its own";
}

TEST_F(WorkspaceBoot, LocalWorkspaceWithItsOptions) {
  fs::create_directories(top_.child("m/src/app"));
  WorkspaceBootOptions o;
  o.is_local = true;
  o.dir = top_.child("m/src/app");
  o.manifest_dir = top_.child("m");
  o.sandbox_root = "src";  // against the manifest's directory
  o.adopt_client_roots = true;
  // "src" resolves to m/src, which contains the root m/src/app, so the boot accepts the pair.
  WorkspaceHandle ws = boot_workspace(o);
  EXPECT_EQ(ws->sandbox_root(), fs::canonical(top_.child("m/src")).string());
  EXPECT_TRUE(ws->adopt_client_roots());
  // A local workspace has its root active as soon as it is booted, without any activation call.
  EXPECT_EQ(describe_active_state(*ws->read_state()), fs::canonical(o.dir).string());
}

TEST_F(WorkspaceBoot, FailuresCarryTheBootMessageOverTheReason) {
  fs::create_directories(top_.child("blocked"));
  // A regular file sits where a directory has to be created, here and in the local case below, so
  // creation fails whatever the user's permissions.
  write_text(top_.child("blocked/repos"), "a regular file");
  fs::create_directories(top_.child("local"));
  write_text(top_.child("local/.mcp-workspace"), "a regular file");
  // "srv/a" is a prefix of "srv/ab" as text but not its parent directory. A containment check that
  // compared plain strings would wrongly accept this pair.
  fs::create_directories(top_.child("srv/ab"));
  fs::create_directories(top_.child("srv/a"));
  const std::string srv_ab = fs::canonical(top_.child("srv/ab")).string();
  const std::string srv_a = fs::canonical(top_.child("srv/a")).string();

  struct Case {
    WorkspaceBootOptions options;
    std::string message;
    std::string cause;
  };
  auto repo = [](std::string dir) {
    WorkspaceBootOptions o;
    o.dir = std::move(dir);
    return o;
  };
  auto local = [](std::string dir, std::optional<std::string> sandbox = std::nullopt) {
    WorkspaceBootOptions o;
    o.is_local = true;
    o.dir = std::move(dir);
    o.sandbox_root = std::move(sandbox);
    return o;
  };
  const Case cases[] = {
      {repo(top_.child("blocked")), "workspace init failed",
       "failed to create repos dir " + top_.child("blocked/repos")},
      {local(top_.child("local")), "local-workspace init failed",
       "failed to create local-workspace dir " + fs::canonical(top_.child("local")).string() +
           "/.mcp-workspace"},
      {local(top_.child("srv/ab"), top_.child("srv/a")),
       "workspace.sandbox_root is not usable",
       "active root " + srv_ab + " is outside sandbox_root " + srv_a +
           ": the configured root must lie inside the containment boundary"},
  };
  for (const Case& c : cases) {
    try {
      boot_workspace(c.options);
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      // Stops the test here if there is no cause, since the next line dereferences it.
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_EQ(e.cause()->message(), c.cause);
    }
  }
}

TEST(DescribeActiveState, RootThenRepositoryThenNothing) {
  ActivationState s;
  EXPECT_EQ(describe_active_state(s), "nothing");
  s.active_repo = "acme/widget";
  EXPECT_EQ(describe_active_state(s), "acme/widget");
  // The repository name is still set, so this shows that the root takes precedence over it.
  s.active_root = "/srv/acme/widget";
  EXPECT_EQ(describe_active_state(s), "/srv/acme/widget");
}

}  // namespace
}  // namespace tovlex::quillet::ws_test
