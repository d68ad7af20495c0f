// Ctrl-C for statements that run with the interpreter lock released.
//
// While the lock is released the interpreter's own SIGINT handling cannot run, so a long query
// could not be stopped from the keyboard. For as long as at least one guarded statement runs
// anywhere in the process, SIGINT is redirected to a handler that only raises the process-wide
// query interrupt flag; every guarded statement passes that flag to the engine as its cancel
// flag and so ends with the engine's cancellation error (KeyboardInterrupt "Query interrupted"
// in Python). When the last guarded statement ends, the previous SIGINT action is put back.
//
// Guarded are KnowledgeGraph.cypher, Session.cypher, Session.execute and FrozenGraph.cypher;
// Transaction.cypher is not and passes no cancel flag. A guarded statement passes
// query_interrupt_flag() as its cancel flag, enters the guard right before it releases the
// interpreter lock and leaves it after taking the lock back, on every path:
//
//   InterruptGuard interruptible;        // declared before the lock is released
//   { AllowThreads unlocked; run(statement, query_interrupt_flag()); }
#pragma once

#include <cstddef>

#include "engine/util/deadline.h"

namespace tovlex::py {

// The process-wide query interrupt flag (false at load). Only the first guarded statement of a
// busy period clears it, so a statement that starts while others run never withdraws an
// interrupt pending for them; it stays set after an interrupt until then.
const CancelFlag& query_interrupt_flag();

// The signal handler: stores true into the flag and does nothing else.
extern "C" void on_sigint(int signal_number);

// Neither operation fails. The first enter clears the flag and installs on_sigint, saving the
// previous action; the leave that brings the nesting count to 0 reinstalls the saved action.
void sigint_guard_enter() noexcept;
void sigint_guard_leave() noexcept;

// Enter in the constructor, leave in the destructor.
class InterruptGuard {
 public:
  InterruptGuard() noexcept { sigint_guard_enter(); }
  ~InterruptGuard() { sigint_guard_leave(); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// The guard's bookkeeping, for diagnostics and tests.
struct InterruptGuardState {
  bool installed = false;
  std::size_t nesting = 0;
  // Whether the operating system's current SIGINT handler is on_sigint.
  bool handler_active = false;
};
InterruptGuardState interrupt_guard_state() noexcept;

}  // namespace tovlex::py
