// The serve loop of an MCP server over a pair of file descriptors (standard input and output):
// read one message per line, run every request and notification as a task of its own, write
// every answer as one whole line, and when the input ends write the answers to every request
// read before returning. Until the client has initialized, messages are handled in order, one at
// a time; from then on each runs as a task of its own.
//
// Memory stays bounded by what is in flight: once a set number of requests taken are not yet
// answered, or of answers not yet written (or their bytes pass a bound), standard input is not
// read until there is room again, so a client that writes without reading waits on its pipe.
//
// A client's notifications/cancelled sets the cancel flag of the request it names (the handler
// sees it through current_request_cancel()); a cancelled request that has not started never
// runs, one that runs stops at its next check of the flag, and neither is answered.
//
// The loop runs on an Asio event loop of its own, which stays inside serve.cpp; the tasks run on
// a bounded pool of worker threads (started as they are needed) with a queue, so a slow tool or
// a handler that waits for the client never holds up reading, and a burst of requests waits its
// turn instead of starting a thread each. A line longer than the limit is answered with an error
// from its start and the rest of it dropped as it is read; a request that runs out of memory is
// answered with an error; neither ends the serving.
//
// Writing to a pipe whose reader has gone raises SIGPIPE; the host must ignore that signal (the
// Python interpreter does) so that the write fails instead of ending the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/deadline.h"
#include "quillet/server/jsonrpc.h"
#include "quillet/server/line_codec.h"
#include "quillet/server/peer.h"

namespace tovlex::quillet {

struct RequestContext;

// What the loop hands requests and notifications to (the framework server implements it).
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual jsonrpc::Outcome handle_request(const jsonrpc::Request& request, RequestContext& ctx) = 0;
  virtual void handle_notification(const jsonrpc::Notification& notification, RequestContext& ctx) = 0;
  // True for a request whose answer never waits (no tool, no prompt, no client): the loop then
  // answers it on its own thread and spares the hand-over to a task.
  virtual bool answers_at_once(const jsonrpc::Request& request) const { return false; }
};

struct ServeOptions {
  // How long the answers in flight may take once the input has ended; none: as long as they
  // take (every request read is answered).
  std::optional<std::chrono::milliseconds> drain_timeout;
  // Decodes one input line (without its line feed). `final` is true for a last line that ended
  // without one. A transport that keeps the raw text of requests, or re-reads lines the codec
  // refuses, puts its own function here; the default is line_codec::decode_line, with a final
  // line that is not UTF-8 reported as an I/O error.
  std::function<line_codec::Decoded(std::string_view line, bool final)> decode;
  // The longest input line taken, line feed not counted (at most line_codec::kMaxLineBytes).
  std::size_t max_line_bytes = line_codec::kMaxLineBytes;
  // How many requests and notifications are handled at once; the others wait in a queue.
  std::size_t workers = 8;
  // How many requests and notifications may be taken and not yet finished, plus answers not yet
  // written, before the input is no longer read; and how many bytes of their lines and answers.
  // At least one message is always taken.
  std::size_t max_held = 64;
  std::size_t max_held_bytes = std::size_t{64} << 20;
  // Called once, when the first initialize has succeeded (its answer is written next).
  std::function<void(const std::shared_ptr<Peer>&)> on_initialized;
};

struct ServeResult {
  bool initialized = false;  // an initialize request was answered
  bool drained = true;       // every answer in flight was written before the input's end + limit
  std::string quit_reason;   // "input ended", or the read error that ended the loop
};

// The cancel flag of the request the calling thread is answering on a worker of the serve loop;
// null on any other thread (and for a request answered before the client initialized).
const CancelFlag* current_request_cancel() noexcept;

// Serves until the input ends. The handler is shared with the tasks: one still running after the
// loop has returned (a tool that overran the drain limit) keeps it alive and its answer is
// dropped. The descriptors are not closed; their file status flags are restored.
ServeResult serve(std::shared_ptr<RequestHandler> handler, int input_fd, int output_fd,
                  ServeOptions options = {});

}  // namespace tovlex::quillet
