// Deep recursion over Python objects without overflowing the C stack.
//
// ensure_stack moves work to a helper thread when the stack runs low, but a helper thread may
// only touch Python objects once it has a thread state of the caller's interpreter and holds
// the interpreter lock, and a Python error it raises lives in that thread state.
// with_python_stack therefore releases the lock around the hop, gives the helper its own thread
// state of the same interpreter, and carries a raised Python error back to the calling thread.
#pragma once

#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

#include "engine/util/stack.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

namespace detail {

// A thread state of `interp` for the current (helper) thread, holding the interpreter lock for
// the lifetime of the scope.
class HelperThreadState {
 public:
  explicit HelperThreadState(PyInterpreterState* interp) : state_(PyThreadState_New(interp)) {
    if (state_ == nullptr) throw Panic("could not create a Python thread state");
    PyEval_RestoreThread(state_);
  }
  ~HelperThreadState() {
    PyThreadState_Clear(state_);
    PyThreadState_DeleteCurrent();  // also releases the lock
  }
  HelperThreadState(const HelperThreadState&) = delete;
  HelperThreadState& operator=(const HelperThreadState&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace detail

template <class F>
std::invoke_result_t<F&> with_python_stack(F&& fn) {
  using R = std::invoke_result_t<F&>;
  if (remaining_stack() >= kStackRedZone) return fn();
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::optional<R> result;
  PyRef error;
  {
    AllowThreads unlocked;
    ensure_stack([&] {
      detail::HelperThreadState state(interp);
      GilScope held;
      try {
        result.emplace(fn());
      } catch (const PyErrAlreadySet&) {
        error = fetch_pending_exception();
      }
    });
  }
  if (!result) {
    if (error) restore_exception(std::move(error));
    throw_pending();
  }
  return std::move(*result);
}

}  // namespace tovlex::py
