// The self-test's handle on a second copy of the server: a child process spoken to over its
// standard input and output, one JSON-RPC message per line, exactly as an agent's client would.
//
// Two reader threads of its own serve the child: the standard-output reader parses each line as
// JSON and hands it to the inbox (lines that are not JSON, such as a banner, are dropped); the
// standard-error reader echoes every line to our own standard error as it comes and keeps the
// last two non-blank ones, so that a failure can say why the child died. Only the thread that
// owns the handle writes to the child and waits on the inbox, one call at a time.
//
// Dropping the handle kills the child with SIGKILL and reaps it; the child gets no shutdown
// request of any kind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovlex::mcp_server {

using Json = nlohmann::json;

// How long a request waits for each next message from the child.
inline constexpr std::chrono::seconds kChildMessageTimeout{120};
// How often a wait on the child looks whether it has exited.
inline constexpr std::chrono::milliseconds kExitPoll{50};

class ChildServer {
 public:
  // Starts `program` (searched on PATH when it holds no slash) with `args`, all three standard
  // streams piped, environment and working directory inherited. Throws quillet::Error "failed to
  // spawn child server: {program}" with the operating system's error as its cause.
  // `message_timeout` bounds the wait for each message a request receives.
  static std::unique_ptr<ChildServer> spawn(
      const std::string& program, const std::vector<std::string>& args,
      std::chrono::duration<double> message_timeout = kChildMessageTimeout);

  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  ~ChildServer();

  // Writes `value` as one compact line. Throws quillet::Error "write to child stdin failed
  // (child exited?)" over the operating system's error.
  void notify(const Json& value);

  // Sends a request with the next id (the first is 1) and waits for the response carrying that
  // id; other messages are skipped, and each one received restarts the wait. Returns the
  // response's `result` (null when it has none). Throws quillet::Error when the child stays
  // silent for the whole wait, when its output ends or its input is closed (both reported as
  // the child having exited), or when the response carries `error`.
  Json request(std::string_view method, Json params);

  // The text appended to a message that explains a lost child by its last standard-error lines;
  // it starts with a blank. With `exited`, the child is first reaped (a child still running after
  // the message timeout is killed) and the standard-error reader given a short while to read what
  // the child wrote before dying; a process the child started that keeps the pipe open is not
  // waited for.
  std::string exit_hint(bool exited);

  struct Inbox;
  struct StderrTail;

 private:
  // Writes `value` as one line; the operating system's error of a failed write, or 0.
  int write_line(const Json& value);
  ChildServer() = default;
  // Waits until the standard-error reader has ended (then joins it), or until `deadline` has
  // passed, or, once the child is reaped, until all it wrote has been read.
  void wait_for_stderr(std::chrono::steady_clock::time_point deadline);
  // Reaps the child if it has ended; true once it has.
  bool exited();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_fd_ = -1;
  // Second descriptors of the read ends of the child's output and error pipes, to see whether
  // they still hold bytes.
  int stdout_probe_fd_ = -1;
  int stderr_probe_fd_ = -1;
  // The write end of the pipe whose closing tells the readers to stop.
  int stop_fd_ = -1;
  std::uint64_t next_id_ = 0;
  std::chrono::duration<double> message_timeout_{kChildMessageTimeout};
  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<StderrTail> tail_;
  std::thread stderr_reader_;
};

// The text when it has at most `limit` characters (Unicode scalar values), else its first
// `limit` characters followed by "…".
std::string truncate_chars(std::string_view text, std::size_t limit);

// The first line (split at line feeds) that is not blank, trimmed and cut to 100 characters; the
// empty text when there is none.
std::string first_line(std::string_view text);

}  // namespace tovlex::mcp_server
