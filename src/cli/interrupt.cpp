#include "cli/interrupt.h"

#include <atomic>

namespace tovlex::cli {

namespace {

// The flag's atomic, reachable from the handler without any call; set before the handler is
// first installed and never destroyed.
std::atomic<std::atomic<bool>*> g_flag{nullptr};
std::atomic<int> g_depth{0};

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
  if (g_depth.fetch_add(1, std::memory_order_acq_rel) == 0) flag.reset();
  struct sigaction action {};
  action.sa_handler = on_command_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // reads in progress go on; the flag is what counts
  installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
}

InterruptHook::~InterruptHook() {
  if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
  g_depth.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace tovlex::cli
