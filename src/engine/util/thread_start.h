// Every thread the engine starts is started here.
//
// A thread start can fail: no address space left for the new stack, or the process at its
// thread limit. A start that fails throws ThreadStartError, an out-of-memory failure (MemoryError
// at the Python boundary) that names what the thread was for, and a group of threads joins the
// ones it had already started before the failure leaves it, so that no started thread is ever
// destroyed while it still runs (which would end the process). scripts/check_thread_starts finds
// a thread started anywhere else.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tovlex {

// A thread the system refused to start.
class ThreadStartError : public std::bad_alloc {
 public:
  ThreadStartError(std::string_view what, int err);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

namespace detail {
// Throws ThreadStartError for the start of `what` that failed with `err` (0: out of memory).
[[noreturn]] void thread_start_failed(std::string_view what, int err);
}  // namespace detail

// Starts fn() on a new thread; throws ThreadStartError when the start fails.
template <class F>
std::thread start_thread(std::string_view what, F&& fn) {
  try {
    return std::thread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    detail::thread_start_failed(what, e.code().value());
  } catch (const std::bad_alloc&) {
    detail::thread_start_failed(what, 0);
  }
}

// A thread with a stack of `stack_bytes` (0: the default) running fn(arg), detached when asked:
// the handle of the joinable one. Throws ThreadStartError when the start fails.
pthread_t start_pthread(std::string_view what, std::size_t stack_bytes, void* (*fn)(void*),
                        void* arg, bool detached = false);
// Alike, for a caller to whom a refused start is an answer rather than a failure (a probe of how
// many threads fit): the error number of the start, 0 when it started.
int try_start_pthread(pthread_t& thread, std::size_t stack_bytes, void* (*fn)(void*), void* arg,
                      bool detached = false) noexcept;

// Threads started together and joined together on every path. `wake`, when given, makes the
// started threads come to their end (it closes what they wait on); stop(), the destructor and a
// start that fails run it before they join.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  explicit ThreadGroup(std::function<void()> wake) : wake_(std::move(wake)) {}
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { stop(); }

  // Starts fn() as one more thread of the group. When the start fails, the group wakes and joins
  // the threads it started and the ThreadStartError propagates.
  template <class F>
  void start(std::string_view what, F&& fn) {
    try {
      threads_.reserve(threads_.size() + 1);
      threads_.push_back(start_thread(what, std::forward<F>(fn)));
    } catch (...) {
      stop();
      throw;
    }
  }
  // Joins every thread started (without waking them).
  void join() noexcept {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }
  // Wakes the threads, then joins them.
  void stop() noexcept {
    if (wake_) {
      try {
        wake_();
      } catch (...) {
      }
    }
    join();
  }
  std::size_t size() const noexcept { return threads_.size(); }

 private:
  std::function<void()> wake_;
  std::vector<std::thread> threads_;
};

}  // namespace tovlex
