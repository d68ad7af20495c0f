// Engine work run on a thread of its own while the interpreter thread builds Python objects.
//
// A method whose answer is one engine computation plus one Python object per node can make those
// objects while the engine computes, and only arrange them once the computation is done. The
// work must only read the graph (as the interpreter thread does meanwhile) and must not touch
// Python objects. get() waits for it and hands back its result, or rethrows its failure; the
// destructor waits for it on every other path. When no thread can be started the work runs at
// once on the calling thread.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/util/thread_start.h"

namespace tovlex::py {

template <class T>
class WorkAside {
 public:
  template <class F>
  explicit WorkAside(F&& work) : work_(std::forward<F>(work)) {
    try {
      thread_ = start_thread("work aside", [this] { run(); });
    } catch (const ThreadStartError&) {
      run();
    }
  }
  ~WorkAside() {
    if (thread_.joinable()) thread_.join();
  }
  WorkAside(const WorkAside&) = delete;
  WorkAside& operator=(const WorkAside&) = delete;

  T get() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*result_);
  }

 private:
  void run() noexcept {
    try {
      result_.emplace(work_());
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  std::function<T()> work_;
  std::optional<T> result_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace tovlex::py
