// The one file that sees Asio: it compiles slowly, so nothing else includes it.
#include "quillet/server/serve.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "engine/util/alloc.h"
#include "engine/util/utf8.h"
#include "quillet/server/logging.h"
#include "quillet/server/mcp_server.h"
#include "engine/util/thread_start.h"

namespace tovlex::quillet {
namespace {

constexpr std::size_t kWorkerStackBytes = std::size_t{8} << 20;

thread_local const CancelFlag* t_request_cancel = nullptr;

// Makes `flag` the calling thread's current request's for its lifetime.
class CancelScope {
 public:
  explicit CancelScope(const CancelFlag* flag) noexcept : saved_(t_request_cancel) {
    t_request_cancel = flag;
  }
  ~CancelScope() { t_request_cancel = saved_; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const CancelFlag* saved_;
};
// A log line where memory may be what ran short: one that cannot be written is left out.
void log_quietly(log::Level level, std::string_view message) noexcept {
  try {
    log::event(level, log::kServerTarget, message);
  } catch (...) {
  }
}

// The wait between two tries of something that ran out of memory: short at first, longer once
// it has been short for a while.
void wait_for_memory(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(attempt < 100 ? 1 : 20));
}

// A fixed pool of worker threads with a queue: each request and notification runs as a task of
// its own, at most workers() at once, and the rest wait their turn in arrival order. A burst of
// requests therefore costs queue entries, not threads (each thread takes a stack and an allocator
// arena of its own). The workers start with the runner and stay until it goes, idle or not: a
// thread's block of thread-local data is allocated when the thread first touches it, and a
// failure there ends the process, so a worker started later, when a memory limit may bite, could
// end the server instead of answering "out of memory". Threads are detached; each queued job holds
// the loop, and with it the runner, so the runner goes only once the queue is empty and its
// workers then end.
class TaskRunner {
 public:
  // Under an address-space limit, at most an eighth of it goes to the workers' stacks.
  explicit TaskRunner(std::size_t workers) : shared_(std::make_shared<Shared>()) {
    const std::size_t wanted = threads_fitting_address_space(std::max<std::size_t>(workers, 1),
                                                             kWorkerStackBytes, 8);
    // A limit set after the library was loaded caps the workers' heaps too.
    fit_allocator_to_address_space();
    for (std::size_t i = 0; i < wanted && start_thread(); ++i) has_workers_ = true;
  }

  ~TaskRunner() {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->stopping = true;
    }
    shared_->wake.notify_all();
  }

  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // False when the job could not even be queued (no memory left); it has not run.
  bool submit(std::function<void()> job) {
    if (!has_workers_) {
      // No worker could be started: the job runs here rather than not at all.
      run_job(job);
      return true;
    }
    std::unique_lock lock(shared_->mutex);
    try {
      shared_->jobs.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
      return false;
    }
    shared_->wake.notify_one();
    return true;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;  // the runner has gone (its queue is empty): the workers end
  };

  static void run_job(std::function<void()>& job) {
    try {
      job();
    } catch (...) {
      // A task catches what its handler throws; anything left must not end the process.
    }
    job = nullptr;
  }

  static void* thread_main(void* arg) {
    // Touch the thread-local data first, before any task runs (see the class comment).
    [[maybe_unused]] const CancelFlag* volatile touched = t_request_cancel;
    std::unique_ptr<std::shared_ptr<Shared>> holder(static_cast<std::shared_ptr<Shared>*>(arg));
    Shared& s = **holder;
    std::unique_lock lock(s.mutex);
    for (;;) {
      s.wake.wait(lock, [&] { return !s.jobs.empty() || s.stopping; });
      if (s.jobs.empty()) return nullptr;
      std::function<void()> job = std::move(s.jobs.front());
      s.jobs.pop_front();
      lock.unlock();
      run_job(job);
      lock.lock();
    }
  }

  bool start_thread() {
    std::shared_ptr<Shared>* arg = nullptr;
    try {
      arg = new std::shared_ptr<Shared>(shared_);
    } catch (const std::bad_alloc&) {
      return false;
    }
    pthread_t thread;
    const int rc =
        try_start_pthread(thread, kWorkerStackBytes, &TaskRunner::thread_main, arg, true);
    if (rc != 0) {
      delete arg;
      return false;
    }
    return true;
  }

  std::shared_ptr<Shared> shared_;
  bool has_workers_ = false;  // set while the runner starts, read only after
};

line_codec::Decoded default_decode(std::string_view line, bool final) {
  if (final && !is_valid_utf8(line)) {
    return line_codec::refuse_line(line, line_codec::ErrorCategory::Io, "stream did not contain valid UTF-8");
  }
  return line_codec::decode_line(line);
}

std::string encode_answer(const jsonrpc::RequestId& id, jsonrpc::Outcome& out) {
  try {
    if (out.ok()) {
      // A large answer is freed from its leaves up however the encoding ends: the JSON library's
      // own release of it needs memory, which may be what ran short.
      const jsonrpc::ReleasedOnExit release{out.result()};
      jsonrpc::Message response = jsonrpc::Response{id, std::move(out.result())};
      return line_codec::encode_line(std::move(response));
    }
    return line_codec::encode_line(jsonrpc::ErrorResponse{id, out.error()});
  } catch (const std::bad_alloc&) {
    throw;  // answered as out of memory by answer_guarded
  } catch (const std::exception& e) {
    // A text that is not UTF-8 cannot be written as JSON.
    return line_codec::encode_line(
        jsonrpc::ErrorResponse{id, jsonrpc::ErrorObject{jsonrpc::kInternalError, e.what(), {}}});
  }
}

// One run of the loop. Tasks on worker threads hold it by shared pointer; what they post to the
// event loop refers to it by plain pointer, since such a handler runs only while the loop runs.
class Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(std::shared_ptr<RequestHandler> handler, int in_fd, int out_fd, ServeOptions options)
      : handler_(std::move(handler)),
        options_(std::move(options)),
        input_(io_, in_fd),
        output_(io_, out_fd),
        drain_timer_(io_),
        room_timer_(io_),
        work_(asio::make_work_guard(io_)),
        runner_(options_.workers) {
    if (!options_.decode) options_.decode = default_decode;
  }

  ServeResult run() {
    std::weak_ptr<Loop> weak = weak_from_this();
    peer_ = std::make_shared<Peer>([weak](const jsonrpc::Message& message) {
      const auto self = weak.lock();
      return self && self->send_from_worker(line_codec::encode_line(message));
    });
    asio::co_spawn(io_, read_loop(), asio::detached);
    io_.run();
    return result_;
  }

 private:
  asio::awaitable<void> read_loop() {
    LineSplitter lines(std::max<std::size_t>(options_.max_line_bytes, 1));
    std::array<char, 65536> chunk;
    for (;;) {
      // A client that writes faster than its requests are answered (or than it reads the
      // answers) waits on its pipe instead of filling this process's memory.
      asio::error_code ec;
      std::size_t n = 0;
      // Waiting and reading take a little memory; when there is none the reader waits for some
      // rather than end, which would leave every later request unread and the loop waiting for
      // input it never reads.
      try {
        while (over_held_limit() && !finished_.load() && !output_failed_.load()) {
          room_timer_.expires_after(std::chrono::hours(1));
          (void)co_await room_timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        if (finished_.load()) break;
        std::tie(ec, n) = co_await input_.async_read_some(
            asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
        short_reads_ = 0;
      } catch (const std::bad_alloc&) {
        wait_for_memory(short_reads_++);
        continue;
      }
      try {
        lines.feed(std::string_view(chunk.data(), n), *this);
      } catch (const std::exception& e) {
        // Whatever a line did, the reading goes on.
        log_quietly(log::Level::Error, std::string("failed to handle input: ") + e.what());
      } catch (...) {
      }
      if (!ec) continue;
      if (ec == asio::error::eof) {
        lines.finish(*this);
        result_.quit_reason = "input ended";
      } else if (ec != asio::error::operation_aborted) {
        log::event(log::Level::Error, log::kServerTarget,
                   fmt::format("Error reading from stream: {}", ec.message()));
        result_.quit_reason = ec.message();
      }
      break;
    }
    input_ended();
  }

  // Cuts the input into lines of at most `limit` bytes (line feed not counted). A longer line is
  // refused from its start as soon as it is too long, and the rest of it dropped as it arrives,
  // so no more than the limit and one read is ever held.
  class LineSplitter {
   public:
    explicit LineSplitter(std::size_t limit) : limit_(limit) {}

    void feed(std::string_view bytes, Loop& loop) {
      if (skipping_) {
        const std::size_t feed = bytes.find('\n');
        if (feed == std::string_view::npos) return;
        skipping_ = false;
        bytes.remove_prefix(feed + 1);
      }
      try {
        buffer_.append(bytes);
      } catch (const std::bad_alloc&) {
        // The line cannot be held: it is answered as one that ran out of memory and the rest
        // of it is dropped as it comes; the lines after it are read as usual.
        loop.refuse_unheld_line(buffer_.empty() ? bytes : std::string_view(buffer_));
        std::string().swap(buffer_);
        searched_ = 0;
        const std::size_t feed = bytes.find('\n');
        if (feed == std::string_view::npos) {
          skipping_ = true;
          return;
        }
        bytes.remove_prefix(feed + 1);
        return this->feed(bytes, loop);
      }
      std::size_t start = 0;
      for (;;) {
        const std::size_t feed = buffer_.find('\n', std::max(start, searched_));
        if (feed == std::string::npos) break;
        const std::string_view line(buffer_.data() + start, feed - start);
        if (line.size() > limit_) {
          loop.refuse_long_line(line.substr(0, limit_), limit_);
        } else {
          loop.on_line(line, false);
        }
        start = feed + 1;
        searched_ = 0;
      }
      buffer_.erase(0, start);
      searched_ = buffer_.size();
      if (buffer_.size() > limit_) {
        loop.refuse_long_line(std::string_view(buffer_).substr(0, limit_), limit_);
        std::string().swap(buffer_);
        searched_ = 0;
        skipping_ = true;
      }
    }

    // The input ended: a last line without a line feed.
    void finish(Loop& loop) {
      if (!skipping_ && !buffer_.empty()) loop.on_line(buffer_, true);
      std::string().swap(buffer_);
    }

   private:
    std::size_t limit_;
    std::string buffer_;
    std::size_t searched_ = 0;  // bytes at the start of buffer_ known to hold no line feed
    bool skipping_ = false;     // inside a line past the limit
  };

  // The reply to a line that could not be held or handled for want of memory. It is owed to the
  // client like any answer, so it waits for the little memory it takes.
  void refuse_for_memory(std::string_view line) {
    std::string reply;
    if (!until_memory([&] {
          const line_codec::Envelope envelope = line_codec::scan_envelope(line.substr(0, 4096));
          reply = line_codec::encode_line(line_codec::out_of_memory_reply(envelope));
        })) {
      return;
    }
    enqueue(std::move(reply));
  }

  void refuse_unheld_line(std::string_view start) {
    log_quietly(log::Level::Error, "out of memory reading an input line");
    refuse_for_memory(start);
  }

  void refuse_long_line(std::string_view start, std::size_t limit) {
    try {
      log::event(log::Level::Warn, log::kServerTarget,
                 fmt::format("refusing an input line longer than {} bytes", limit));
    } catch (...) {
    }
    std::string reply;
    if (until_memory([&] { reply = line_codec::encode_line(line_codec::refuse_long_line(start, limit)); })) {
      enqueue(std::move(reply));
    }
  }

  // One line, however it fails: a line that cannot be handled for want of memory is answered
  // with an error, and the next line is read as usual. (handle_line changes nothing that lasts
  // before the last step that can run out of memory, so the line is either taken or refused.)
  void on_line(std::string_view line, bool final) {
    try {
      handle_line(line, final);
    } catch (const std::bad_alloc&) {
      log_quietly(log::Level::Error, "out of memory handling an input line");
      refuse_for_memory(line);
    }
  }

  void handle_line(std::string_view line, bool final) {
    line_codec::Decoded decoded = options_.decode(line, final);
    if (std::holds_alternative<line_codec::Skip>(decoded)) return;
    if (const auto* error = std::get_if<line_codec::DecodeError>(&decoded)) {
      log::event(log::Level::Debug, log::kServerTarget,
                 fmt::format("Refusing an unparsable incoming message: {}", error->text));
      if (error->reply) enqueue(line_codec::encode_line(*error->reply));
      return;
    }
    auto& message = std::get<jsonrpc::Message>(decoded);
    if (auto* request = std::get_if<jsonrpc::Request>(&message)) {
      // Until the client has initialized, messages are handled one after the other in the
      // order they came, so a request sent right after initialize finds the session.
      if (!initialized_.load() || handler_->answers_at_once(*request)) {
        enqueue(answer_guarded(*request));
        return;
      }
      const jsonrpc::RequestId id = request->id;
      const std::string key = id.dump();
      CancelFlag cancel;
      const std::size_t bytes = line.size();
      // Everything that takes memory is made before the request counts as in flight: a request
      // counted and never handed over would keep the loop from ending.
      auto running = running_.find(key);
      const bool added = running == running_.end();
      if (added) running = running_.emplace(key, cancel).first;
      // A second request with an id still in flight keeps the first one's flag reachable: a
      // cancellation names an id, and both are then stopped.
      if (!added) cancel = running->second;
      std::function<void()> job;
      try {
        job = [self = shared_from_this(), request = std::move(*request), cancel, key,
               bytes]() mutable {
          // A request cancelled before it started is not run.
          std::string line;
          if (!cancel.is_cancelled()) {
            CancelScope scope(&cancel);
            line = self->answer_guarded(request);
          }
          // Nor is a cancelled one answered: the client has stopped waiting for it.
          if (cancel.is_cancelled()) line.clear();
          Loop* loop = self.get();
          // The answer comes to the loop in the queue entry it is written from, made here, so
          // that taking it in there needs no memory.
          std::list<std::string> answer;
          if (!line.empty()) {
            self->until_memory([&] { answer.push_back(std::string()); });
            answer.back() = std::move(line);
          }
          self->post_from_worker([loop, answer = std::move(answer), cancel, key = std::move(key),
                                  bytes]() mutable {
            loop->enqueue(std::move(answer));
            loop->request_done(key, cancel, bytes);
          });
        };
      } catch (const std::bad_alloc&) {
        if (added) running_.erase(running);
        throw;
      }
      ++in_flight_;
      held_bytes_ += bytes;
      if (!runner_.submit(std::move(job))) {
        std::string reply;
        until_memory([&] { reply = line_codec::encode_line(line_codec::out_of_memory_reply(id)); });
        enqueue(std::move(reply));
        request_done(key, cancel, bytes);
      }
    } else if (auto* notification = std::get_if<jsonrpc::Notification>(&message)) {
      // Seen here, not queued behind the work it is meant to stop.
      if (notification->method == "notifications/cancelled") cancel_request(*notification);
      if (!initialized_.load()) {
        notify(*notification);
        return;
      }
      std::function<void()> job = [self = shared_from_this(),
                                    notification = std::move(*notification)]() {
        self->notify(notification);
        Loop* loop = self.get();
        self->post_from_worker([loop] {
          --loop->in_flight_notifications_;
          loop->room_made();
          loop->maybe_finish();
        });
      };
      ++in_flight_notifications_;
      if (!runner_.submit(std::move(job))) {
        --in_flight_notifications_;
        maybe_finish();
      }
    } else if (!peer_->deliver(message)) {
      log::event(log::Level::Debug, log::kServerTarget, "ignoring a response to no pending request");
    }
  }

  // Hands a task's end to the event loop. Handing it over takes a little memory; when there is
  // none for a while, the task waits for some rather than leave the loop waiting for it for
  // ever.
  template <class F>
  void post_from_worker(F&& done) {
    // The task's end is held apart from what is posted: a post that ran out of memory may
    // already have taken what it was handed, and the next try hands over the same end again.
    std::shared_ptr<std::decay_t<F>> held;
    if (!until_memory([&] { held = std::make_shared<std::decay_t<F>>(std::forward<F>(done)); })) {
      return;
    }
    until_memory([&] { asio::post(io_, [held] { (*held)(); }); });
  }

  // Runs `attempt` until it ends without running out of memory: what it makes (an answer, the
  // reply to a request that failed for want of memory, the room to hold one) is owed to the
  // client, and dropping it for want of a few bytes would leave the client waiting for it for
  // ever. Memory comes back as the requests that took it end. False when the loop has finished
  // meanwhile (nothing can be sent any more).
  template <class F>
  bool until_memory(F&& attempt) {
    for (int tries = 0;; ++tries) {
      try {
        attempt();
        return true;
      } catch (const std::bad_alloc&) {
        if (finished_.load()) return false;
        wait_for_memory(tries);
      }
    }
  }

  // On the event loop: a request's task has ended (answered, cancelled or not started).
  void request_done(const std::string& key, const CancelFlag& cancel, std::size_t bytes) {
    if (const auto it = running_.find(key); it != running_.end() && it->second == cancel) {
      running_.erase(it);
    }
    --in_flight_;
    held_bytes_ -= std::min(held_bytes_, bytes);
    room_made();
    maybe_finish();
  }

  // notifications/cancelled: {"requestId": id, "reason"?: text}. An id that is not running (it
  // was answered already, or never sent) is ignored.
  void cancel_request(const jsonrpc::Notification& notification) {
    if (!notification.params || !notification.params->is_object()) return;
    const auto id = notification.params->find("requestId");
    if (id == notification.params->end() || !(id->is_number() || id->is_string())) return;
    const auto it = running_.find(id->dump());
    if (it == running_.end()) return;
    it->second.cancel();
    log::event(log::Level::Info, log::kServerTarget, "request cancelled by the client",
               {{"id", it->first}});
  }

  bool over_held_limit() const {
    const std::size_t held = in_flight_ + in_flight_notifications_ + queue_.size();
    if (held == 0) return false;
    return held >= std::max<std::size_t>(options_.max_held, 1) ||
           held_bytes_ + queued_bytes_ >= options_.max_held_bytes;
  }

  // Something held has gone: the reading may go on.
  void room_made() {
    if (!over_held_limit()) room_timer_.cancel();
  }

  // The answer line to one request; a request that runs out of memory on the way fails alone.
  std::string answer_guarded(jsonrpc::Request& request) {
    // However the request ends, its parameters are freed without needing memory for it.
    Json no_params;
    const jsonrpc::ReleasedOnExit release_params{request.params ? *request.params : no_params};
    try {
      return answer(request);
    } catch (const std::bad_alloc&) {
    }
    std::string line;
    until_memory([&] { line = line_codec::encode_line(line_codec::out_of_memory_reply(request.id)); });
    return line;
  }

  // The answer line to one request.
  std::string answer(jsonrpc::Request& request) {
    RequestContext ctx{peer_, Json(), &request.extensions};
    jsonrpc::Outcome out = [&]() -> jsonrpc::Outcome {
      try {
        return handler_->handle_request(request, ctx);
      } catch (const std::bad_alloc&) {
        throw;  // answer_guarded's
      } catch (const std::exception& e) {
        return jsonrpc::ErrorObject{jsonrpc::kInternalError, e.what(), {}};
      }
    }();
    const bool initialized = request.method == "initialize" && out.ok();
    std::string line = encode_answer(request.id, out);
    if (initialized && !initialized_.exchange(true) && options_.on_initialized) {
      options_.on_initialized(peer_);
    }
    return line;
  }

  void notify(const jsonrpc::Notification& notification) {
    RequestContext ctx{peer_, Json(), nullptr};
    try {
      handler_->handle_notification(notification, ctx);
    } catch (const std::exception& e) {
      log::event(log::Level::Error, log::kServerTarget,
                 fmt::format("notification {} failed: {}", notification.method, e.what()));
    }
  }

  // On a worker thread: a message the server sends on its own (a request to the client).
  bool send_from_worker(std::string line) {
    if (finished_.load() || output_failed_.load()) return false;
    asio::post(io_, [this, line = std::move(line)]() mutable { enqueue(std::move(line)); });
    return true;
  }

  // A line made on the loop's own thread; its queue entry waits for the memory it takes.
  void enqueue(std::string line) {
    std::list<std::string> entry;
    if (!line.empty() && !output_failed_.load() && !finished_.load()) {
      if (!until_memory([&] { entry.push_back(std::string()); })) return;
      entry.back() = std::move(line);
    }
    enqueue(std::move(entry));
  }

  // Lines in queue entries made beforehand (none, for a request that is not answered): taken in
  // without memory.
  void enqueue(std::list<std::string> lines) {
    if (lines.empty() || output_failed_.load() || finished_.load()) {
      maybe_finish();
      return;
    }
    for (const std::string& line : lines) queued_bytes_ += line.size();
    queue_.splice(queue_.end(), lines);
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    until_memory([&] { start_write(); });
  }

  void start_write() {
    asio::async_write(output_, asio::buffer(queue_.front()),
                      [this](const asio::error_code& ec, std::size_t) {
                        queued_bytes_ -= std::min(queued_bytes_, queue_.front().size());
                        queue_.pop_front();
                        if (ec) {
                          if (ec != asio::error::operation_aborted) {
                            log::event(log::Level::Error, log::kServerTarget,
                                       fmt::format("Error writing to stream: {}", ec.message()));
                          }
                          output_failed_ = true;
                          queue_.clear();
                          queued_bytes_ = 0;
                          room_timer_.cancel();
                          // Nothing more can reach the client: stop reading as well.
                          asio::error_code ignored;
                          input_.cancel(ignored);
                        }
                        writing_ = !queue_.empty();
                        room_made();
                        if (writing_) {
                          write_next();
                        } else {
                          maybe_finish();
                        }
                      });
  }

  void input_ended() {
    input_done_ = true;
    // No answer to a request of ours can arrive any more.
    peer_->close();
    if ((in_flight_ > 0 || in_flight_notifications_ > 0 || writing_) && options_.drain_timeout) {
      drain_timer_.expires_after(*options_.drain_timeout);
      drain_timer_.async_wait([this](const asio::error_code& ec) {
        if (ec || finished_.load()) return;
        result_.drained = false;
        log::event(log::Level::Warn, log::kServerTarget, "timed out draining in-flight responses");
        finish();
      });
    }
    maybe_finish();
  }

  // The serving ends once the input has ended and every request and notification read has been
  // handled: a worker still inside a notification must not outlive the process's exit.
  void maybe_finish() {
    if (input_done_ && in_flight_ == 0 && in_flight_notifications_ == 0 && !writing_ &&
        !finished_.load()) {
      finish();
    }
  }

  void finish() {
    finished_ = true;
    result_.initialized = initialized_.load();
    log::event(log::Level::Info, log::kServerTarget, "serve finished",
               {{"reason", result_.quit_reason}});
    asio::error_code ignored;
    drain_timer_.cancel();
    room_timer_.cancel();
    input_.close(ignored);
    output_.close(ignored);
    work_.reset();
    io_.stop();
  }

  std::shared_ptr<RequestHandler> handler_;
  ServeOptions options_;
  asio::io_context io_;
  asio::posix::stream_descriptor input_;
  asio::posix::stream_descriptor output_;
  asio::steady_timer drain_timer_;
  asio::steady_timer room_timer_;  // the reader waits on it while too much is held
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  TaskRunner runner_;
  std::shared_ptr<Peer> peer_;

  // Event-loop thread only.
  std::list<std::string> queue_;
  int short_reads_ = 0;  // tries of the reader in a row that found no memory
  bool writing_ = false;
  bool input_done_ = false;
  std::size_t in_flight_ = 0;
  std::size_t in_flight_notifications_ = 0;
  std::size_t held_bytes_ = 0;    // of the request lines in flight
  std::size_t queued_bytes_ = 0;  // of the answers not yet written
  // The cancel flag of each request in flight, by the text of its id.
  std::unordered_map<std::string, CancelFlag> running_;
  ServeResult result_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> output_failed_{false};
};

}  // namespace

const CancelFlag* current_request_cancel() noexcept { return t_request_cancel; }

ServeResult serve(std::shared_ptr<RequestHandler> handler, int input_fd, int output_fd,
                  ServeOptions options) {
  // A closed descriptor would be taken over by the event loop's own descriptors.
  const int in_flags = ::fcntl(input_fd, F_GETFL);
  const int out_flags = ::fcntl(output_fd, F_GETFL);
  if (in_flags < 0) return ServeResult{false, true, "input closed"};
  if (out_flags < 0) return ServeResult{false, true, "output closed"};
  // The loop works on copies; the non-blocking mode it sets is shared with the originals and
  // undone at the end, so the host's own standard streams behave as before.
  const int in_copy = ::fcntl(input_fd, F_DUPFD_CLOEXEC, 3);
  const int out_copy = ::fcntl(output_fd, F_DUPFD_CLOEXEC, 3);
  if (in_copy < 0 || out_copy < 0) {
    if (in_copy >= 0) ::close(in_copy);
    if (out_copy >= 0) ::close(out_copy);
    return ServeResult{false, true, "cannot duplicate the standard streams"};
  }
  ServeResult result;
  {
    auto loop = std::make_shared<Loop>(std::move(handler), in_copy, out_copy, std::move(options));
    result = loop->run();
  }
  ::fcntl(input_fd, F_SETFL, in_flags);
  ::fcntl(output_fd, F_SETFL, out_flags);
  return result;
}

}  // namespace tovlex::quillet
