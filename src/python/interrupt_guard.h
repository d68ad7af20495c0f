// Ctrl-C for statements that run with the interpreter lock released.
//
// While the lock is released the interpreter's own SIGINT handling cannot run, so a long query
// could not be stopped from the keyboard. The first guarded statement of the process installs
// on_sigint as the SIGINT handler, once: while at least one guarded statement runs anywhere in the
// process, a SIGINT only raises the process-wide query interrupt flag; every guarded statement
// passes that flag to the engine as its cancel flag and so ends with the engine's cancellation
// error (KeyboardInterrupt "Query interrupted" in Python). While none runs, the handler passes the
// signal on to the action it replaced, so Ctrl-C between statements reaches Python as before.
//
// A Ctrl-C that went into the flag is answered only by a call that returns to the interpreter
// with KeyboardInterrupt. One that no call answered (it came after their last look at the flag,
// or a look found it and the call finished all the same) is sent again once the last call of the
// busy period has returned, so it is never lost, and one a call answered is not delivered again.
// Which calls entered the guard and how they ended is told by the call guard that frames every
// entry from the interpreter (python/binding/guarded_calls.h). Entering and leaving the guard
// only counts statements; no system call is made per statement (the end of a busy period makes
// one only to send a Ctrl-C again).
// A handler installed later with signal.signal becomes the one signals are passed on to.
//
// Guarded are KnowledgeGraph.cypher's reads, Session.cypher, Session.execute and
// FrozenGraph.cypher, and the long calls that stop at Ctrl-C (the loaders, save, the exports,
// the algorithm methods, vector index builds, embedding passes); Transaction.cypher is not and
// passes no cancel flag. A guarded statement passes query_interrupt_flag() as its cancel flag,
// enters the guard right before it releases the interpreter lock (the first entry of the process
// needs the lock) and leaves it after taking the lock back, on every path:
//
//   InterruptGuard interruptible;        // declared before the lock is released
//   { AllowThreads unlocked; run(statement, query_interrupt_flag()); }
//
// Looking at the flag (CancelFlag::is_cancelled), in the engine or in the call's own code, only
// reads it: a call that stops on it answers the Ctrl-C by ending in KeyboardInterrupt.
#pragma once

#include <signal.h>

#include <cstddef>
#include <exception>

#include "engine/util/deadline.h"

namespace tovlex::py {

// The process-wide query interrupt flag (false at load). Only the first guarded statement of a
// busy period clears it, so a statement that starts while others run never withdraws an
// interrupt pending for them; it stays set after an interrupt until then.
const CancelFlag& query_interrupt_flag();

// The signal handler: while a guarded statement runs it stores true into the flag and does
// nothing else; otherwise it passes the signal on to the action it replaced.
extern "C" void on_sigint(int signal_number, siginfo_t* info, void* context);

// Builds the flag and the guard's bookkeeping; the module does so when it loads (an allocation
// that fails there fails the import with MemoryError), so that no statement allocates them on a
// road that cannot report a failure. Idempotent; throws std::bad_alloc.
void prepare_interrupt_guard();

// Neither operation fails (nor allocates, once the guard is prepared). The first enter of the
// process installs on_sigint; the first enter of a busy period clears the flag. An entry made
// inside a call from the interpreter is settled when that call returns (enter answers true);
// one made outside any (a thread of the engine's own) is settled when it leaves, as answered
// when it leaves by an exception. The busy period ends once every entry is settled, and then a
// Ctrl-C of the period that no call answered is sent again.
bool sigint_guard_enter() noexcept;
void sigint_guard_leave(bool settled_by_the_call, bool by_exception) noexcept;

// Test aid: the next `at_enter` enters (once the statement counts) and the next `at_leave` leaves
// (while it still counts) send SIGINT to the process, a Ctrl-C before the statement's first and
// after its last look at the flag.
void arm_sigint_in_guard(int at_enter, int at_leave) noexcept;

// Enter in the constructor, leave in the destructor.
class InterruptGuard {
 public:
  InterruptGuard() noexcept
      : exceptions_(std::uncaught_exceptions()), settled_by_the_call_(sigint_guard_enter()) {}
  ~InterruptGuard() {
    sigint_guard_leave(settled_by_the_call_, std::uncaught_exceptions() > exceptions_);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  int exceptions_;
  bool settled_by_the_call_;
};

// The guard's bookkeeping, for diagnostics and tests.
struct InterruptGuardState {
  // Whether a guarded statement runs (nesting above 0).
  bool installed = false;
  std::size_t nesting = 0;
  // Whether a SIGINT now goes to the flag: a statement runs and on_sigint is the handler.
  bool handler_active = false;
  // Whether the operating system's current SIGINT handler is on_sigint.
  bool process_handler = false;
};
InterruptGuardState interrupt_guard_state() noexcept;

}  // namespace tovlex::py
