// Interpreter-lock bookkeeping of the binding layer.
//
// Every entry from Python into native code runs inside a call guard that counts, per thread,
// how deeply the current thread holds the interpreter lock on our behalf. Code that may run on
// either side of the lock (destructors of owned references, error conversion) reads that count
// instead of asking the interpreter, which cannot answer reliably once sub-interpreters exist.
#pragma once

#include <Python.h>

namespace tovlex::py {

namespace detail {
inline thread_local int t_gil_depth = 0;
}  // namespace detail

// True when this thread holds the interpreter lock through one of our guards.
inline bool gil_held() noexcept { return detail::t_gil_depth > 0; }

// Releases a reference later, at the next guarded entry, when the caller does not hold the
// interpreter lock (an engine thread dropping the last holder of a Python object).
void defer_decref(PyObject* obj) noexcept;
// Applies the deferred releases; the caller holds the lock.
void drain_deferred_decrefs() noexcept;

// Marks the current thread as holding the lock for the lifetime of the scope. Used by the call
// guard, whose caller (the interpreter) already holds it.
class GilScope {
 public:
  GilScope() noexcept {
    if (detail::t_gil_depth++ == 0) drain_deferred_decrefs();
  }
  ~GilScope() { --detail::t_gil_depth; }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;
};

// Releases the interpreter lock for engine work and takes it back at the end of the scope, on
// every path. Python objects must not be touched inside the scope. Taking the lock back may end
// the thread when the interpreter is shutting down; the unwind that does it passes through the
// destructor (see call_guard.h).
class AllowThreads {
 public:
  AllowThreads() noexcept : depth_(detail::t_gil_depth) {
    detail::t_gil_depth = 0;
    state_ = PyEval_SaveThread();
  }
  ~AllowThreads() noexcept(false) {
    PyEval_RestoreThread(state_);
    detail::t_gil_depth = depth_;
  }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

  // Takes the lock back for a nested scope inside a released region.
  class Reacquire {
   public:
    explicit Reacquire(AllowThreads& outer) : outer_(outer) {
      PyEval_RestoreThread(outer_.state_);
      detail::t_gil_depth = outer_.depth_;
    }
    ~Reacquire() {
      detail::t_gil_depth = 0;
      outer_.state_ = PyEval_SaveThread();
    }
    Reacquire(const Reacquire&) = delete;
    Reacquire& operator=(const Reacquire&) = delete;

   private:
    AllowThreads& outer_;
  };

 private:
  PyThreadState* state_;
  int depth_;
};

// Takes the interpreter lock from a thread that may not hold it (an engine worker, or code
// reached after the lock was released); a no-op when the thread already holds it through us.
class GilAcquire {
 public:
  GilAcquire() : acquired_(!gil_held()) {
    if (acquired_) state_ = PyGILState_Ensure();
    if (detail::t_gil_depth++ == 0) drain_deferred_decrefs();
  }
  ~GilAcquire() {
    --detail::t_gil_depth;
    if (acquired_) PyGILState_Release(state_);
  }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  bool acquired_;
  PyGILState_STATE state_{};
};

}  // namespace tovlex::py
