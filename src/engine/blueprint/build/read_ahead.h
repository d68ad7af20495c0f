// Reading the next chunk of an input while the caller loads the one before it.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "engine/util/thread_job.h"

namespace tovlex::blueprint {

// Runs `read` on a thread of its own, one call at a time: start() begins a call and take()
// waits for its result (rethrowing what it threw). The caller's own work stays on its thread,
// which may hold the graph. Destruction waits for a call still running and drops its result,
// so an early return of the caller leaves no thread behind.
template <class T>
class ReadAhead {
 public:
  explicit ReadAhead(std::function<T()> read) : read_(std::move(read)) {}
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  bool running() const noexcept { return job_.running(); }
  void start() {
    (void)job_.wait();
    result_.reset();
    job_.start([this] { result_.emplace(read_()); });
  }
  T take() {
    if (const std::exception_ptr failure = job_.wait()) std::rethrow_exception(failure);
    T out = std::move(*result_);
    result_.reset();
    return out;
  }

 private:
  std::function<T()> read_;
  std::optional<T> result_;
  // Last: a call still running is waited for before the members it uses go.
  ThreadJob job_;
};

}  // namespace tovlex::blueprint
