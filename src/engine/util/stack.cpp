/*
 * Measures the calling thread's remaining stack and runs a function on a larger one, blocking
 * until it finishes.
 */
#include "engine/util/stack.h"

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <limits>

#include "engine/util/error.h"
#include "engine/util/thread_start.h"

namespace tovlex {

namespace {

struct StackBounds {
  bool known = false;
  std::uintptr_t low = 0;  // lowest usable address (the stack grows down towards it)
};

StackBounds read_bounds() {
  StackBounds b;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
    std::size_t guard = 0;
    pthread_attr_getguardsize(&attr, &guard);
    b.known = true;
    b.low = reinterpret_cast<std::uintptr_t>(addr) + guard;
  }
  pthread_attr_destroy(&attr);
  return b;
}

thread_local StackBounds t_bounds = read_bounds();

}  // namespace

std::size_t remaining_stack() {
  if (!t_bounds.known) return std::numeric_limits<std::size_t>::max();
  char marker;
  auto here = reinterpret_cast<std::uintptr_t>(&marker);
  // With low at 0x10000, a marker at 0x30000 leaves 0x20000 bytes, exactly the red zone, so
  // ensure_stack still runs in place. At or below low the unsigned subtraction would wrap, hence
  // 0.
  return here > t_bounds.low ? here - t_bounds.low : 0;
}

namespace stack_detail {

namespace {
struct Trampoline {
  void (*fn)(void*);
  void* arg;
};
void* trampoline(void* p) {
  auto* t = static_cast<Trampoline*>(p);
  // An exception leaving a thread's start function would terminate the process, so ensure_stack's
  // lambda stores it instead.
  t->fn(t->arg);
  return nullptr;
}
}  // namespace

void run_on_big_stack(void (*fn)(void*), void* arg) {
  Trampoline t{fn, arg};
  const pthread_t thread =
      start_pthread("a deep-recursion helper", kHelperStackBytes, &trampoline, &t);
  // The helper reads t from this frame, so returning before it ends would leave it a dangling
  // pointer.
  pthread_join(thread, nullptr);
}

}  // namespace stack_detail

}  // namespace tovlex
