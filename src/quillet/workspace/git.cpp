#include "quillet/workspace/git.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

[[noreturn]] void throw_os(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Reads both pipes to their end. Polling both keeps a child that fills one pipe while we wait
// on the other from blocking for ever.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  char buf[16384];
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[n++] = {err_fd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw_os(errno, "poll");
    }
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
      (is_out ? out : err).append(buf, static_cast<std::size_t>(got));
    }
  }
}

}  // namespace

GitOutput run_git(const std::string& dir, const std::vector<std::string>& args) {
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

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  static char git_name[] = "git";
  argv.push_back(git_name);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, "git", &actions.a, nullptr, argv.data(), environ);
  if (rc != 0) throw_os(rc, "posix_spawnp git");
  out_w.reset();
  err_w.reset();

  GitOutput result;
  try {
    drain(out_r.fd, err_r.fd, result.out, result.err);
  } catch (...) {
    // Never leave a zombie behind, whatever happened to the pipes.
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    throw;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_os(errno, "waitpid");
  }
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
