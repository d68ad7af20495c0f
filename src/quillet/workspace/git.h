// Running the git program.
//
// Every git command of the framework goes through run_git: git is found on PATH and started
// with posix_spawn (never through a shell, so no argument is ever re-parsed), its working
// directory set, standard input from /dev/null, standard output and standard error captured
// whole, and its exit status returned. Git never asks for a password: it runs in a session of
// its own (no controlling terminal), with GIT_TERMINAL_PROMPT=0 and no askpass program, so a
// remote that wants credentials fails the command at once. Commands that reach the network
// take a time limit, after which git and its helpers are stopped. Arguments that come from outside (revisions, mostly)
// must come after "--end-of-options" so that a text beginning with "-" can never become an
// option; the helpers below do that.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex::quillet {

struct GitOutput {
  // The exit status when git exited normally; -1 when a signal ended it.
  int exit_status = -1;
  std::string out;
  std::string err;

  bool success() const { return exit_status == 0; }
};

struct GitRunOptions {
  // None: wait as long as git runs. Past the limit git is killed, and the result fails (exit
  // status -1) with "git did not finish within N seconds and was stopped" on standard error.
  std::optional<std::chrono::seconds> time_limit;
  // Set: git's standard output is handed here as it comes instead of being kept in the result.
  std::function<void(std::string_view)> on_out = nullptr;
};

// The time limit of a git command that may reach the network: a clone, a fetch, and (in the
// partial clones the workspace makes) a checkout or a show that fetches what it lacks.
inline constexpr std::chrono::seconds kGitNetworkTimeLimit{600};

// Runs `git args...` in `dir` (the current directory when empty) and waits for it. Throws
// std::system_error when git cannot be started or waited for (git missing from PATH, `dir`
// missing); a git that runs and fails is a normal result with its exit status.
GitOutput run_git(const std::string& dir, const std::vector<std::string>& args, GitRunOptions options = {});

// Bytes as text: invalid UTF-8 replaced by U+FFFD, surrounding white space removed.
std::string decode_git_text(std::string_view bytes);

// The commit a revision names, as git prints it. Runs
// `rev-parse --verify --quiet --end-of-options REV^{commit}` in `dir`. Fails with
// "git rev-parse failed" when git cannot be started (the system error as cause) and when git
// does not know the revision or it names no commit: git echoes an unknown argument on standard
// output, and taking that word for a commit id would make an update compare against nonsense.
std::string git_rev_parse(const std::string& dir, const std::string& rev);

// The URL of the remote "origin" of the checkout at `dir` (`git -C dir remote get-url origin`),
// trimmed; none when git cannot run, fails, or prints something that is not UTF-8.
std::optional<std::string> git_remote_origin_url(const std::string& dir);

}  // namespace tovlex::quillet
