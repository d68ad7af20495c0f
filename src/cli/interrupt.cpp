#include "cli/interrupt.h"

#include <atomic>
#include <mutex>

#include "engine/util/fork_safety.h"

namespace tovlex::cli {

namespace {

// The flag's atomic, reachable from the handler without any call; set before the handler is
// first installed and never destroyed.
std::atomic<std::atomic<bool>*> g_flag{nullptr};

// The hooks alive in the process, on every thread, and the action the first of them replaced.
// SIGINT is one per process: hooks on two threads end in any order, so the handler is taken when
// the first hook begins and the action before it given back when the last one ends (each hook
// giving back what it replaced would leave the other's handler installed for good).
struct Hooks {
  ForkSafeMutex<fork_safety::Rank::Tools> mutex;
  int depth = 0;
  bool installed = false;
  bool ignore_after = false;  // a CommandEndsProcess is alive: the last hook leaves SIGINT ignored
  struct sigaction previous {};
};

void ignore_sigint() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, nullptr);
}

Hooks& hooks() {
  static Hooks* h = new Hooks();  // never destroyed: a hook may end while the process exits
  return *h;
}

static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt handler needs a lock-free flag");

extern "C" void on_command_sigint(int) {
  if (std::atomic<bool>* flag = g_flag.load(std::memory_order_acquire)) {
    flag->store(true, std::memory_order_relaxed);
  }
}

}  // namespace

const CancelFlag& command_cancel_flag() {
  static const CancelFlag* flag = [] {
    auto* f = new CancelFlag();  // never destroyed: a late signal still finds it
    g_flag.store(f->raw(), std::memory_order_release);
    return f;
  }();
  return *flag;
}

InterruptHook::InterruptHook() {
  const CancelFlag& flag = command_cancel_flag();  // built before the handler can run
  Hooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.depth++ > 0) return;
  flag.reset();
  struct sigaction action {};
  action.sa_handler = on_command_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // reads in progress go on; the flag is what counts
  h.installed = ::sigaction(SIGINT, &action, &h.previous) == 0;
}

InterruptHook::~InterruptHook() {
  Hooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (--h.depth > 0 || !h.installed) return;
  // Handing over in one step: no moment is left where a Ctrl-C meets the host's action.
  if (h.ignore_after) {
    ignore_sigint();
  } else {
    ::sigaction(SIGINT, &h.previous, nullptr);
  }
  h.installed = false;
}

CommandEndsProcess::CommandEndsProcess() {
  Hooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.ignore_after = true;
}

CommandEndsProcess::~CommandEndsProcess() {
  Hooks& h = hooks();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.depth == 0) ignore_sigint();
}

}  // namespace tovlex::cli
