#include "quillet/workspace/git.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "engine/util/utf8.h"
#include "quillet/error.h"

extern char** environ;

namespace tovlex::quillet {
namespace {

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
};

struct SpawnAttributes {
  posix_spawnattr_t a;
  SpawnAttributes() { posix_spawnattr_init(&a); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&a); }
};

// The environment git runs in: the server's own, with every way of asking someone for a
// password shut. Nobody answers a prompt of a server, so git must fail at once instead.
// GIT_TERMINAL_PROMPT=0 stops the terminal prompt; an empty GIT_ASKPASS stops git from trying
// core.askPass and SSH_ASKPASS; SSH_ASKPASS_REQUIRE=never keeps ssh from starting a program of
// its own. (The child also runs without a controlling terminal, so nothing can open /dev/tty.)
class GitEnvironment {
 public:
  GitEnvironment() {
    static constexpr std::string_view kReplaced[] = {"GIT_TERMINAL_PROMPT=", "GIT_ASKPASS=", "SSH_ASKPASS=",
                                                     "SSH_ASKPASS_REQUIRE="};
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      bool replaced = false;
      for (std::string_view name : kReplaced) replaced = replaced || entry.starts_with(name);
      if (!replaced) pointers_.push_back(*e);
    }
    for (const char* own : kOwn) pointers_.push_back(const_cast<char*>(own));
    pointers_.push_back(nullptr);
  }
  char** get() { return pointers_.data(); }

 private:
  static constexpr const char* kOwn[] = {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS=",
                                         "SSH_ASKPASS_REQUIRE=never"};
  std::vector<char*> pointers_;
};

[[noreturn]] void throw_os(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Reads both pipes to their end. Polling both keeps a child that fills one pipe while we wait
// on the other from blocking for ever. False when the deadline passed first.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err,
           std::optional<std::chrono::steady_clock::time_point> deadline,
           const std::function<void(std::string_view)>& on_out) {
  char buf[16384];
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_fd, POLLIN, 0};
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60000));
    }
    const int ready = ::poll(fds, n, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, "poll");
    }
    if (ready == 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const bool is_out = fds[i].fd == out_fd;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        throw_os(errno, "read");
      }
      if (got == 0) {
        (is_out ? out_open : err_open) = false;
        continue;
      }
      if (is_out && on_out) {
        on_out(std::string_view(buf, static_cast<std::size_t>(got)));
      } else {
        (is_out ? out : err).append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  return true;
}

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_os(errno, "waitpid");
  }
}

}  // namespace

GitOutput run_git(const std::string& dir, const std::vector<std::string>& args, GitRunOptions options) {
  for (const std::string& a : args) {
    // A NUL would cut the argument short and hand git a different one.
    if (a.find('\0') != std::string::npos) throw_os(EINVAL, "git argument holds a NUL byte");
  }
  if (dir.find('\0') != std::string::npos) throw_os(EINVAL, "directory holds a NUL byte");

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw_os(errno, "pipe");
  Fd out_r, out_w;
  out_r.fd = out_pipe[0];
  out_w.fd = out_pipe[1];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw_os(errno, "pipe");
  Fd err_r, err_w;
  err_r.fd = err_pipe[0];
  err_w.fd = err_pipe[1];

  SpawnActions actions;
  int rc = posix_spawn_file_actions_addopen(&actions.a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.a, out_w.fd, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.a, err_w.fd, STDERR_FILENO);
  if (rc == 0 && !dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions.a, dir.c_str());
  if (rc != 0) throw_os(rc, "posix_spawn_file_actions");
  // A session of its own: no controlling terminal to prompt on, and one process group that a
  // time limit can stop whole (git's helpers, git-remote-https among them, included).
  SpawnAttributes attributes;
  rc = posix_spawnattr_setflags(&attributes.a, POSIX_SPAWN_SETSID);
  if (rc != 0) throw_os(rc, "posix_spawnattr");
  GitEnvironment environment;

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  static char git_name[] = "git";
  argv.push_back(git_name);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, "git", &actions.a, &attributes.a, argv.data(), environment.get());
  if (rc != 0) throw_os(rc, "posix_spawnp git");
  out_w.reset();
  err_w.reset();

  GitOutput result;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.time_limit) deadline = std::chrono::steady_clock::now() + *options.time_limit;
  bool finished = false;
  try {
    finished = drain(out_r.fd, err_r.fd, result.out, result.err, deadline, options.on_out);
  } catch (...) {
    // Never leave a zombie behind, whatever happened to the pipes.
    ::kill(-pid, SIGKILL);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    throw;
  }
  int status = 0;
  if (!finished) {
    ::kill(-pid, SIGKILL);
    reap(pid, status);
    if (!result.err.empty() && result.err.back() != '\n') result.err += '\n';
    result.err += fmt::format("git did not finish within {} seconds and was stopped",
                              options.time_limit->count());
    result.exit_status = -1;
    return result;
  }
  reap(pid, status);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string decode_git_text(std::string_view bytes) {
  return std::string(trim_unicode_white_space(utf8_lossy(bytes)));
}

std::string git_rev_parse(const std::string& dir, const std::string& rev) {
  GitOutput r;
  try {
    r = run_git(dir, {"rev-parse", "--verify", "--quiet", "--end-of-options", rev + "^{commit}"});
  } catch (const std::system_error& e) {
    throw Error::with_os_error("git rev-parse failed", e.code().value());
  }
  if (!r.success()) {
    throw Error("git rev-parse failed",
                Error("revision '" + rev + "' does not name a commit in '" + utf8_lossy(dir) +
                      "'"));
  }
  return decode_git_text(r.out);
}

std::optional<std::string> git_remote_origin_url(const std::string& dir) {
  GitOutput r;
  try {
    r = run_git("", {"-C", dir, "remote", "get-url", "origin"});
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!r.success() || !is_valid_utf8(r.out)) return std::nullopt;
  return std::string(trim_unicode_white_space(r.out));
}

}  // namespace tovlex::quillet
