// One job at a time on a thread of its own, its failure carried back to the thread that waits.
#pragma once

#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "engine/util/thread_start.h"

namespace tovlex {

// start() runs a job on a new thread; wait() joins it and hands back what it threw (nothing
// when it returned). Destruction waits for a job still running and forgets its failure, so an
// early return of the owner leaves no thread behind.
class ThreadJob {
 public:
  ThreadJob() = default;
  ThreadJob(const ThreadJob&) = delete;
  ThreadJob& operator=(const ThreadJob&) = delete;
  ~ThreadJob() { (void)wait(); }

  bool running() const noexcept { return thread_.joinable(); }
  // Starts `job`; one still running is waited for first and its failure forgotten. Throws
  // ThreadStartError when the thread cannot start.
  void start(std::function<void()> job) {
    (void)wait();
    thread_ = start_thread("a job aside", [this, job = std::move(job)] {
      try {
        job();
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }
  // Waits for the job started last and gives its failure, once.
  std::exception_ptr wait() noexcept {
    if (thread_.joinable()) thread_.join();
    return std::exchange(failure_, nullptr);
  }

 private:
  std::thread thread_;
  std::exception_ptr failure_;
};

}  // namespace tovlex
