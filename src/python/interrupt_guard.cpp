#include "python/interrupt_guard.h"

#include <signal.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/util/fork_safety.h"

namespace tovlex::py {

namespace {

// The flag's atomic, reachable from the handler without any call. It is set before the handler
// is first installed and the flag is never destroyed, so the handler always finds it.
std::atomic<std::atomic<bool>*> g_interrupt_flag{nullptr};

static_assert(std::atomic<bool>::is_always_lock_free,
              "the interrupt handler needs a lock-free flag");

struct GuardState {
  std::mutex mutex;
  bool installed = false;
  std::size_t nesting = 0;
  struct sigaction saved {};
};

GuardState* g_guard_state = nullptr;

// In a forked child the statements that had the guard installed stayed behind in the parent, and
// the thread that forked runs none: the child gets its previous SIGINT handler back, so Ctrl-C
// interrupts it as usual.
void reset_guard_in_child() {
  GuardState& state = *g_guard_state;
  if (state.installed) (void)sigaction(SIGINT, &state.saved, nullptr);
  state.installed = false;
  state.nesting = 0;
}

GuardState& guard_state() {
  // Never destroyed: a statement may still leave the guard while the process shuts down.
  static GuardState* state = [] {
    g_guard_state = new GuardState();
    return g_guard_state;
  }();
  // Registered for the life of the process, in this order (the reset runs after the renewal).
  static const fork_safety::Registration fork_hold =
      fork_safety::hold_across_fork(state->mutex, fork_safety::Rank::Binding);
  static const fork_safety::Registration fork_reset =
      fork_safety::reset_in_child(&reset_guard_in_child);
  return *state;
}

}  // namespace

const CancelFlag& query_interrupt_flag() {
  static const CancelFlag* flag = [] {
    auto* f = new CancelFlag();
    g_interrupt_flag.store(f->raw(), std::memory_order_release);
    return f;
  }();
  return *flag;
}

extern "C" void on_sigint(int /*signal_number*/) {
  std::atomic<bool>* flag = g_interrupt_flag.load(std::memory_order_acquire);
  if (flag != nullptr) flag->exchange(true);
}

void sigint_guard_enter() noexcept {
  const CancelFlag& flag = query_interrupt_flag();
  GuardState& state = guard_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.installed) {
    ++state.nesting;
    return;
  }
  flag.reset();
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = &on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous;
  std::memset(&previous, 0, sizeof(previous));
  // Nothing sensible could follow a refused installation: the statement runs all the same,
  // merely without Ctrl-C, so the result is not examined.
  (void)sigaction(SIGINT, &action, &previous);
  state.saved = previous;
  state.installed = true;
  state.nesting = 1;
}

void sigint_guard_leave() noexcept {
  GuardState& state = guard_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.installed) return;
  if (--state.nesting == 0) {
    (void)sigaction(SIGINT, &state.saved, nullptr);
    state.installed = false;
  }
}

InterruptGuardState interrupt_guard_state() noexcept {
  GuardState& state = guard_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  InterruptGuardState out;
  out.installed = state.installed;
  out.nesting = state.nesting;
  struct sigaction current;
  std::memset(&current, 0, sizeof(current));
  if (sigaction(SIGINT, nullptr, &current) == 0) {
    out.handler_active = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == &on_sigint;
  }
  return out;
}

}  // namespace tovlex::py
