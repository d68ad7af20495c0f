#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "quillet/error.h"
#include "quillet/workspace/git_fixture.h"

namespace tovlex::quillet::ws_test {
namespace {

class GitRunner : public ::testing::Test {
 protected:
  GitIsolation isolation_;
};

TEST_F(GitRunner, CapturesBothStreamsAndTheExitStatus) {
  ScratchRepo repo;
  const GitOutput ok = run_git(repo.path(), {"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_EQ(ok.exit_status, 0);
  EXPECT_EQ(ok.out, "main\n");
  const GitOutput bad = run_git(repo.path(), {"no-such-subcommand"});
  EXPECT_NE(bad.exit_status, 0);
  EXPECT_NE(bad.err.find("no-such-subcommand"), std::string::npos) << bad.err;
}

TEST_F(GitRunner, OutputLargerThanAPipeIsReadWhole) {
  // A pipe holds 64 KiB; a reader that waited for the exit first would hang here.
  ScratchRepo repo;
  std::string big(200000, 'x');
  write_text(repo.path() + "/big.txt", big + "\n");
  git_ok(repo.path(), {"add", "big.txt"});
  git_ok(repo.path(), {"commit", "-q", "-m", "big"});
  const GitOutput r = run_git(repo.path(), {"show", "HEAD:big.txt"});
  EXPECT_EQ(r.out.size(), big.size() + 1);
}

TEST_F(GitRunner, ArgumentsNeverPassThroughAShell) {
  ScratchRepo repo;
  TempDir scratch("quillet_shell_");
  const std::string marker = scratch.child("marker");
  const GitOutput r = run_git(repo.path(), {"log", "--format=%s", "-1", "; touch " + marker});
  EXPECT_NE(r.exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Git runs with no way to ask for a password (the settings that would start a prompt program
// are shut, whatever the server's own environment says), and a command that outlives its time
// limit is stopped with its whole process group. (No terminal to prompt on: see the Python test
// of repository workspaces, whose server holds one.)
TEST_F(GitRunner, NoPromptsAndATimeLimit) {
  ScratchRepo repo;
  testing_support::ScopedEnv askpass("GIT_ASKPASS", "/bin/false");
  testing_support::ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  const GitOutput env = run_git(repo.path(), {"-c", "alias.env=!env", "env"});
  ASSERT_EQ(env.exit_status, 0) << env.err;
  for (const char* line : {"\nGIT_TERMINAL_PROMPT=0\n", "\nGIT_ASKPASS=\n", "\nSSH_ASKPASS=\n",
                           "\nSSH_ASKPASS_REQUIRE=never\n"}) {
    EXPECT_NE(("\n" + env.out).find(line), std::string::npos) << line << env.out;
  }
  EXPECT_EQ(("\n" + env.out).find("\nGIT_ASKPASS=/bin/false\n"), std::string::npos);

  TempDir scratch("quillet_limit_");
  const std::string marker = scratch.child("late");
  const GitOutput slow = run_git(repo.path(), {"-c", "alias.slow=!sleep 2; touch " + marker, "slow"},
                                 GitRunOptions{std::chrono::seconds(1)});
  EXPECT_EQ(slow.exit_status, -1);
  EXPECT_NE(slow.err.find("git did not finish within 1 seconds and was stopped"), std::string::npos) << slow.err;
  ::sleep(2);
  EXPECT_FALSE(std::filesystem::exists(marker));  // the shell git started was stopped too
}

TEST_F(GitRunner, StartFailuresAreSystemErrors) {
  TempDir dir("quillet_spawn_");
  EXPECT_THROW(run_git(dir.child("missing"), {"status"}), std::system_error);
  EXPECT_THROW(run_git(dir.path(), {std::string("a\0b", 3)}), std::system_error);
  testing_support::ScopedEnv path("PATH", "/nonexistent-dir-for-git");
  EXPECT_THROW(run_git(dir.path(), {"--version"}), std::system_error);
}

TEST_F(GitRunner, RevParseNamesCommitsAndFailsOnEverythingElse) {
  ScratchRepo repo;
  const std::string head = git_ok(repo.path(), {"rev-parse", "HEAD"});
  EXPECT_EQ(git_rev_parse(repo.path(), "HEAD") + "\n", head);
  EXPECT_EQ(git_rev_parse(repo.path(), "main") + "\n", head);
  // git prints an unknown name back on standard output; that must not pass for a commit id.
  for (const std::string rev : {"FETCH_HEAD", "zzz", "--all", "-h", "HEAD^{tree}"}) {
    try {
      const std::string got = git_rev_parse(repo.path(), rev);
      ADD_FAILURE() << rev << " gave " << got;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "git rev-parse failed") << rev;
      ASSERT_NE(e.cause(), nullptr);
    }
  }
  testing_support::ScopedEnv path("PATH", "/nonexistent-dir-for-git");
  try {
    git_rev_parse(repo.path(), "HEAD");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "git rev-parse failed");
  }
}

TEST_F(GitRunner, RemoteOriginUrl) {
  ScratchRepo repo;
  EXPECT_EQ(git_remote_origin_url(repo.path()), std::nullopt);  // no origin: git fails
  git_ok(repo.path(), {"remote", "add", "origin", "git@github.com:acme/widget.git"});
  EXPECT_EQ(git_remote_origin_url(repo.path()), "git@github.com:acme/widget.git");
  TempDir plain("quillet_plain_");
  EXPECT_EQ(git_remote_origin_url(plain.path()), std::nullopt);
}

}  // namespace
}  // namespace tovlex::quillet::ws_test
