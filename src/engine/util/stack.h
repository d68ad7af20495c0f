// Deep recursion without stack overflow.
//
// Recursive code (the parser, the evaluator, value conversion) calls ensure_stack at each level.
// While the current thread has enough stack left the callable runs in place; below the red zone
// it runs on a fresh helper thread with a large stack, and the caller waits for it. Results and
// exceptions come back to the caller unchanged. Nesting limits are the callers' business.
//
// Thread-local state does not follow the callable onto a helper thread: code that relies on a
// thread-local binding (a codec's interner, say) must capture it before and reinstall it inside.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace tovlex {

// Below this much remaining stack, ensure_stack moves to a helper thread.
inline constexpr std::size_t kStackRedZone = std::size_t{128} << 10;
// Stack of each helper thread.
inline constexpr std::size_t kHelperStackBytes = std::size_t{64} << 20;

// Bytes of stack left below the current frame on this thread (the thread's bounds are read once
// per thread). SIZE_MAX when the bounds cannot be read.
std::size_t remaining_stack();

namespace stack_detail {
// Runs fn(arg) on a new thread with a kHelperStackBytes stack and waits for it. Throws
// InternalError when no thread can be started.
void run_on_big_stack(void (*fn)(void*), void* arg);
}  // namespace stack_detail

template <class F>
decltype(auto) ensure_stack(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (remaining_stack() >= kStackRedZone) return static_cast<R>(fn());

  struct Job {
    F* fn;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, char,
                       std::optional<std::conditional_t<std::is_reference_v<R>,
                                                        std::reference_wrapper<std::remove_reference_t<R>>,
                                                        R>>>
        result;
  } job{&fn, nullptr, {}};
  stack_detail::run_on_big_stack(
      [](void* p) {
        auto* j = static_cast<Job*>(p);
        try {
          if constexpr (std::is_void_v<R>) {
            (*j->fn)();
          } else {
            j->result.emplace((*j->fn)());
          }
        } catch (...) {
          j->error = std::current_exception();
        }
      },
      &job);
  if (job.error) std::rethrow_exception(job.error);
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_reference_v<R>) {
    return static_cast<R>(job.result->get());
  } else {
    return R(std::move(*job.result));
  }
}

}  // namespace tovlex
