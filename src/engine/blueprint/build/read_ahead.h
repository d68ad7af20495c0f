// Reading the next chunk of an input while the caller loads the one before it.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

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
  ~ReadAhead() { wait(); }

  bool running() const noexcept { return thread_.joinable(); }
  void start() {
    wait();
    result_.reset();
    failure_ = nullptr;
    thread_ = std::thread([this] {
      try {
        result_.emplace(read_());
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }
  T take() {
    wait();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    T out = std::move(*result_);
    result_.reset();
    return out;
  }

 private:
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  std::function<T()> read_;
  std::thread thread_;
  std::optional<T> result_;
  std::exception_ptr failure_;
};

}  // namespace tovlex::blueprint
