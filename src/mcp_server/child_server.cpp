#include "mcp_server/child_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "engine/util/error.h"
#include "engine/util/utf8.h"
#include "quillet/error.h"
#include "engine/util/thread_start.h"

extern char** environ;

namespace tovlex::mcp_server {

// The channel from the standard-output reader to the handle: unbounded, one producer, one
// consumer. `closed` is the producer's end released (the child's output ended); `receiver_gone`
// is the handle dropped, after which the producer stops at its next value.
struct ChildServer::Inbox {
  std::atomic<bool> busy{false};  // the reader holds bytes it has read and not yet delivered
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Json> values;
  bool closed = false;
  bool receiver_gone = false;
};

struct ChildServer::StderrTail {
  static constexpr std::size_t kLines = 2;
  std::atomic<bool> busy{false};  // as Inbox::busy
  std::mutex mutex;
  std::condition_variable finished;
  std::deque<std::string> lines;  // as read, oldest first
  bool done = false;              // the reader has ended
};

namespace {

// How long the standard error of a child that has exited is read on: what it wrote is in the
// pipe already, so this only bounds the reading of it.
constexpr std::chrono::milliseconds kStderrGrace{2000};
// How long a child whose input ended is given to leave before it is killed. A child leaves at
// once as a rule; on a loaded machine an interpreter's teardown can take seconds, and a killed
// child leaves the lock files of the graph it opened behind.
constexpr std::chrono::milliseconds kExitGrace{15000};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Waits for the process to end; errors (other than an interruption) end the wait.
void reap(pid_t pid) {
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// Reaps the process if it ends before `deadline`; false when it is still running then.
bool reap_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int ignored = 0;
    const pid_t got = ::waitpid(pid, &ignored, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads `fd` line by line (terminator "\n" or "\r\n" removed; a last line without one counts)
// and hands each line to `on_line` until the input ends, a read fails, a line is not valid
// UTF-8, `on_line` returns false, or `stop_fd` becomes readable (the child server is gone, and a
// process it started may hold the pipe open for long). Closes `fd` and `stop_fd` at the end.
// `busy` is set from the return of each read until its lines are delivered, so that a waiter can
// tell when all that was in the pipe has been handed on.
template <typename OnLine>
void read_lines(int fd, int stop_fd, std::atomic<bool>& busy, OnLine on_line) {
  std::string pending;
  char buf[8192];
  bool go_on = true;
  const auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return false;
    return on_line(std::move(line));
  };
  while (go_on) {
    busy.store(false);
    pollfd watched[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(watched, stop_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // What the child wrote has been read by then (see the destructor): the rest is a leftover
    // process's.
    if (watched[1].revents != 0) break;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    busy.store(true);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0 && !pending.empty()) deliver(std::move(pending));
      break;
    }
    pending.append(buf, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t nl; go_on && (nl = pending.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      go_on = deliver(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  ::close(fd);
  if (stop_fd >= 0) ::close(stop_fd);
}

void stdout_reader(int fd, int stop_fd, std::shared_ptr<ChildServer::Inbox> inbox) {
  read_lines(fd, stop_fd, inbox->busy, [&](std::string line) {
    Json value = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return true;  // a banner or log line
    std::lock_guard<std::mutex> lock(inbox->mutex);
    if (inbox->receiver_gone) return false;
    inbox->values.push_back(std::move(value));
    inbox->ready.notify_one();
    return true;
  });
  std::lock_guard<std::mutex> lock(inbox->mutex);
  inbox->closed = true;
  inbox->ready.notify_one();
}

void write_all_stderr(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void stderr_reader(int fd, int stop_fd, std::shared_ptr<ChildServer::StderrTail> tail) {
  read_lines(fd, stop_fd, tail->busy, [&](std::string line) {
    // Live, so the child's log shows between our own lines; one write keeps a line whole.
    write_all_stderr(line + "\n");
    const std::string_view trimmed = trim_unicode_white_space(line);
    if (trimmed.empty() || trimmed == "Caused by:") return true;
    std::lock_guard<std::mutex> lock(tail->mutex);
    if (tail->lines.size() >= ChildServer::StderrTail::kLines) tail->lines.pop_front();
    tail->lines.push_back(std::move(line));
    return true;
  });
  std::lock_guard<std::mutex> lock(tail->mutex);
  tail->done = true;
  tail->finished.notify_all();
}

// True when the pipe behind `probe_fd` (a second descriptor of a reader's end) holds no bytes and
// its reader has delivered all it read, seen twice a little apart: once the child has exited,
// nothing more of it can come, though a process it started may keep the pipe open.
bool reader_drained(int probe_fd, const std::atomic<bool>& busy) {
  for (int round = 0; round < 2; ++round) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int pending = 0;
    if (probe_fd < 0 || ::ioctl(probe_fd, FIONREAD, &pending) != 0) return true;
    if (pending > 0 || busy.load()) return false;
  }
  return true;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

quillet::Error spawn_error(const std::string& program, int err) {
  return quillet::Error::with_os_error(fmt::format("failed to spawn child server: {}", program),
                                       err);
}


}  // namespace

std::unique_ptr<ChildServer> ChildServer::spawn(const std::string& program,
                                                const std::vector<std::string>& args,
                                                std::chrono::duration<double> message_timeout) {
  // A NUL would cut an argument short and start a different command.
  if (program.find('\0') != std::string::npos) throw spawn_error(program, EINVAL);
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) throw spawn_error(program, EINVAL);
  }

  // Our ends are close-on-exec, so no other child started meanwhile keeps them open (which
  // would hide this child's end of output).
  // `stop` tells the readers that the child server is gone: its write end is closed then.
  Pipe in, out, err, stop;
  for (Pipe* p : {&in, &out, &err, &stop}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw spawn_error(program, errno);
    p->read = fds[0];
    p->write = fds[1];
  }

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_adddup2(&setup.actions, in.read, STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out.write, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err.write, STDERR_FILENO);
  // A host such as Python ignores SIGPIPE, and an ignored signal survives exec: the child gets
  // the ordinary dispositions back.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) throw spawn_error(program, rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) throw spawn_error(program, rc);

  std::unique_ptr<ChildServer> child(new ChildServer());
  child->pid_ = pid;
  child->message_timeout_ = message_timeout;
  child->stdin_fd_ = in.write;
  in.write = -1;
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);

  child->stop_fd_ = stop.write;
  stop.write = -1;
  const int err_stop_fd = ::fcntl(stop.read, F_DUPFD_CLOEXEC, 3);
  const int out_stop_fd = stop.read;
  stop.read = -1;

  child->tail_ = std::make_shared<StderrTail>();
  const int err_fd = err.read;
  err.read = -1;
  child->stderr_probe_fd_ = ::fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
  child->stderr_reader_ = tovlex::start_thread("a child server's error reader", [err_fd, err_stop_fd, tail = child->tail_] { stderr_reader(err_fd, err_stop_fd, tail); });

  child->inbox_ = std::make_shared<Inbox>();
  const int out_fd = out.read;
  out.read = -1;
  child->stdout_probe_fd_ = ::fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  tovlex::start_thread("a child server's output reader", [out_fd, out_stop_fd, inbox = child->inbox_] { stdout_reader(out_fd, out_stop_fd, inbox); }).detach();
  return child;
}

ChildServer::~ChildServer() {
  // The end of its input asks the child to leave on its own, which lets it release what it
  // holds (the writer lock files of a graph it started and never saved go with it); a child
  // still running after the grace is killed.
  close_fd(stdin_fd_);
  if (pid_ > 0 && !reaped_) {
    if (!reap_until(pid_, std::chrono::steady_clock::now() + kExitGrace)) {
      ::kill(pid_, SIGKILL);
      reap(pid_);
    }
    reaped_ = true;
  }
  if (inbox_) {
    std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->receiver_gone = true;
    inbox_->values.clear();
  }
  // What the child wrote to its standard error before it went is passed on before whatever the
  // caller says next (the self-test's verdict, its error), not written into the middle of it.
  // The child has been reaped by now, so its output is all in the pipe and a short grace does;
  // the reader is left when a process the child started still holds the pipe open.
  wait_for_stderr(std::chrono::steady_clock::now() + kStderrGrace);
  // Then the readers stop, even where a process the child started keeps its pipes open: the
  // error reader ends here, the output reader on its own.
  close_fd(stop_fd_);
  if (stderr_reader_.joinable()) stderr_reader_.join();
  close_fd(stdout_probe_fd_);
  close_fd(stderr_probe_fd_);
}

bool ChildServer::exited() {
  if (reaped_) return true;
  if (pid_ <= 0) return false;
  int ignored = 0;
  const pid_t got = ::waitpid(pid_, &ignored, WNOHANG);
  if (got == pid_ || (got < 0 && errno != EINTR)) reaped_ = true;
  return reaped_;
}

void ChildServer::wait_for_stderr(std::chrono::steady_clock::time_point deadline) {
  if (!stderr_reader_.joinable() || !tail_) return;
  for (;;) {
    std::unique_lock<std::mutex> lock(tail_->mutex);
    const auto slice = std::min(deadline, std::chrono::steady_clock::now() + kExitPoll);
    const bool done = tail_->finished.wait_until(lock, slice, [&] { return tail_->done; });
    lock.unlock();
    if (done) {
      stderr_reader_.join();
      return;
    }
    // A process the child started may hold the pipe open: what the child itself wrote has been
    // read once the pipe is empty.
    if (std::chrono::steady_clock::now() >= deadline) return;
    if (reaped_ && reader_drained(stderr_probe_fd_, tail_->busy)) return;
  }
}

void ChildServer::notify(const Json& value) {
  if (const int failure = write_line(value); failure != 0) {
    throw quillet::Error::with_os_error("write to child stdin failed (child exited?)", failure);
  }
}

int ChildServer::write_line(const Json& value) {
  std::string line;
  try {
    line = value.dump();
  } catch (const Json::exception& e) {
    throw quillet::Error(e.what());
  }
  line += '\n';

  // A child that has gone makes the write fail with EPIPE; the signal that comes with it must
  // not end this process, whatever the host's disposition of SIGPIPE is.
  sigset_t pipe_set;
  sigset_t old_mask;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  int failure = 0;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = stdin_fd_ < 0 ? (errno = EBADF, -1)
                                    : ::write(stdin_fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (failure == EPIPE && !was_pending) {
    const timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return failure;
}

Json ChildServer::request(std::string_view method, Json params) {
  const std::uint64_t id = ++next_id_;
  Json message = Json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  // A child that has already gone closed its input: that is the child having exited, told as
  // when its output ends before the response.
  if (const int failure = write_line(message); failure == EPIPE) {
    throw quillet::Error(
        fmt::format("no `{}` response — child server exited{}", method, exit_hint(true)));
  } else if (failure != 0) {
    throw quillet::Error::with_os_error("write to child stdin failed (child exited?)", failure);
  }

  const auto timeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(message_timeout_);
  auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::optional<Json> received;
    bool closed = false;
    bool silent = false;
    {
      std::unique_lock<std::mutex> lock(inbox_->mutex);
      const auto slice = std::min(give_up, std::chrono::steady_clock::now() + kExitPoll);
      inbox_->ready.wait_until(lock, slice,
                               [&] { return !inbox_->values.empty() || inbox_->closed; });
      if (!inbox_->values.empty()) {
        received = std::move(inbox_->values.front());
        inbox_->values.pop_front();
        give_up = std::chrono::steady_clock::now() + timeout;
      } else {
        closed = inbox_->closed;
        silent = std::chrono::steady_clock::now() >= give_up;
      }
    }
    if (!received) {
      // A child that has exited says no more, even when a process it started keeps its output
      // open: once what it wrote has been read, it is gone.
      if (!closed && !silent && !(exited() && reader_drained(stdout_probe_fd_, inbox_->busy))) {
        continue;
      }
      if (closed || !silent) {
        throw quillet::Error(
            fmt::format("no `{}` response — child server exited{}", method, exit_hint(true)));
      }
      throw quillet::Error(fmt::format("no `{}` response — child server unresponsive after {}s{}",
                                       method, message_timeout_.count(), exit_hint(false)));
    }
    const Json& value = *received;
    if (!value.is_object()) continue;
    const auto found = value.find("id");
    if (found == value.end()) continue;
    const bool matches =
        (found->is_number_unsigned() && found->get<std::uint64_t>() == id) ||
        (found->is_number_integer() && !found->is_number_unsigned() &&
         found->get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(found->get<std::int64_t>()) == id);
    if (!matches) continue;  // a notification, a log message, a late answer
    if (const auto error = value.find("error"); error != value.end()) {
      throw quillet::Error(fmt::format("`{}` returned an error: {}", method, error->dump()));
    }
    const auto result = value.find("result");
    return result == value.end() ? Json() : *result;
  }
}

std::string ChildServer::exit_hint(bool exited) {
  if (exited) {
    // The end of the child's output usually means the child has gone, but not always: output
    // that is not text also ends the reader, and a process the child started may hold its
    // standard error open. Neither may hold the self-test up for longer than a message may
    // take, so a child still running by then is killed, and a reader still reading is left.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              message_timeout_);
    if (pid_ > 0 && !reaped_) {
      if (!reap_until(pid_, deadline)) {
        ::kill(pid_, SIGKILL);
        reap(pid_);
      }
      reaped_ = true;
    }
    // The child is gone, so all it wrote is already in the pipe: only that is waited for, not
    // a process it started that keeps the pipe open.
    wait_for_stderr(std::chrono::steady_clock::now() + kStderrGrace);
  }
  std::deque<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(tail_->mutex);
    lines = tail_->lines;
  }
  if (lines.empty()) return " (child printed nothing to stderr)";
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += " | ";
    joined += truncate_chars(trim_unicode_white_space(line), 200);
  }
  return " — last stderr: " + joined;
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (chars == limit) return std::string(text.substr(0, i)) + "…";
    const std::size_t len = utf8_sequence_length(text.substr(i));
    i += len == 0 ? 1 : len;  // a stray byte counts as one character
    ++chars;
  }
  return std::string(text);
}

std::string first_line(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_unicode_white_space(text.substr(start, end - start));
    if (!line.empty()) return truncate_chars(line, 100);
    start = end + 1;
  }
  return "";
}

}  // namespace tovlex::mcp_server
