#include "python/binding/gil.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "engine/util/fork_safety.h"

namespace tovlex::py {

namespace {

struct DeferredDecrefs {
  ForkSafeMutex<fork_safety::Rank::Binding> mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> pending{false};
};

DeferredDecrefs& deferred() {
  // Never destroyed: references may still be dropped while the process shuts down.
  static DeferredDecrefs* list = new DeferredDecrefs;
  return *list;
}

}  // namespace

void defer_decref(PyObject* obj) noexcept {
  DeferredDecrefs& list = deferred();
  std::lock_guard guard(list.mutex);
  try {
    list.objects.push_back(obj);
  } catch (...) {
    // Out of memory while parking a reference: leaking one object is the only safe choice
    // without the interpreter lock.
    return;
  }
  list.pending.store(true, std::memory_order_release);
}

void drain_deferred_decrefs() noexcept {
  DeferredDecrefs& list = deferred();
  if (!list.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard guard(list.mutex);
    objects.swap(list.objects);
    list.pending.store(false, std::memory_order_relaxed);
  }
  // Releasing may run finalizers, which may drop further references; they land in the list
  // again only if dropped without the lock, and are then drained at the next entry.
  for (PyObject* obj : objects) Py_DECREF(obj);
}

}  // namespace tovlex::py
