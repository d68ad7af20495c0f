// How a call that ran inside the query interrupt guard (python/interrupt_guard.h) ended.
//
// A Ctrl-C that reaches the guard while statements run raises the query interrupt flag. Whether
// the Ctrl-C was answered is known only where a call returns to the interpreter: it was if the
// call returns with KeyboardInterrupt, and it was not if the call returns anything else, however
// many looks at the flag the call made on its way (a step may find the flag raised and finish all
// the same). So every call guard frames its call, and the guard's entries made during the call
// are settled when the frame ends, with the call's outcome already set.
#pragma once

#include <Python.h>

#include <cstddef>

namespace tovlex::py {

namespace detail {
// The guard entries made on this thread by calls whose frame has not ended yet.
inline thread_local std::size_t t_guard_entries = 0;
// How many call frames run on this thread.
inline thread_local int t_call_frames = 0;
}  // namespace detail

// Settles `entries` guard entries of a call that ends now, `interrupted` when it ends with
// KeyboardInterrupt (defined beside the guard). Makes no Python call.
void settle_guard_entries(std::size_t entries, bool interrupted) noexcept;

// One call from the interpreter: finish() once the call's result or error is set. A frame that
// ends unfinished (a thread ended by the interpreter while it waited for the lock) settles its
// entries as not interrupted.
class CallFrame {
 public:
  CallFrame() noexcept : entries_before_(detail::t_guard_entries) { ++detail::t_call_frames; }
  ~CallFrame() {
    --detail::t_call_frames;
    settle(false);
  }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  // Called with the interpreter lock held.
  void finish() noexcept {
    if (detail::t_guard_entries <= entries_before_) return;
    settle(PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0);
  }

 private:
  void settle(bool interrupted) noexcept {
    if (detail::t_guard_entries <= entries_before_) return;
    const std::size_t entries = detail::t_guard_entries - entries_before_;
    detail::t_guard_entries = entries_before_;
    settle_guard_entries(entries, interrupted);
  }

  std::size_t entries_before_;
};

}  // namespace tovlex::py
