// A process-wide exception class, created on first use and kept until the process ends.
//
// Creation runs under a per-class guard that is entered with the interpreter lock released: a
// second thread that arrives meanwhile waits on the guard, never on the lock while holding the
// guard, so the two cannot deadlock. Inside the guard the lock is taken back for the C-API calls.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

#include "python/binding/errors.h"
#include "python/binding/gil.h"

namespace tovlex::py {

class ExceptionCell {
 public:
  constexpr ExceptionCell() = default;
  ExceptionCell(const ExceptionCell&) = delete;
  ExceptionCell& operator=(const ExceptionCell&) = delete;

  // Returns the class (a borrowed reference owned by the cell). `create` runs at most once
  // successfully and returns a new reference, or null with a Python error set. The caller holds
  // the interpreter lock.
  template <class Create>
  PyObject* get(Create&& create) {
    if (PyObject* cls = cls_.load(std::memory_order_acquire)) return cls;
    AllowThreads unlocked;
    std::lock_guard<std::mutex> guard(mutex_);
    if (PyObject* cls = cls_.load(std::memory_order_acquire)) return cls;
    AllowThreads::Reacquire locked(unlocked);
    PyObject* cls = create();
    if (cls == nullptr) {
      PyErr_Clear();
      throw Panic("Failed to initialize new exception type.");
    }
    cls_.store(cls, std::memory_order_release);
    return cls;
  }

 private:
  std::mutex mutex_;
  std::atomic<PyObject*> cls_{nullptr};
};

}  // namespace tovlex::py
