#include "python/interrupt_guard.h"

#include <Python.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/util/fork_safety.h"
#include "python/binding/guarded_calls.h"

namespace tovlex::py {

namespace {

// The flag's atomics, reachable from the handler without any call. They are set before the
// handler is first installed and the flag is never destroyed, so the handler always finds them.
std::atomic<CancelFlag::Shared*> g_interrupt_flag{nullptr};

// How many guarded statements run right now; the handler reads it to decide between raising the
// flag and passing the signal on.
std::atomic<std::size_t> g_running{0};

// Guard entries not settled yet (GuardState::entries, readable from the handler): the busy period
// lasts while it is above 0.
std::atomic<std::size_t> g_entries{0};

// Whether a SIGINT went into the flag that is not settled yet: settling, which the end of the
// busy period does, either finds that a call answered it or hands it back. Whoever takes it (an
// exchange to false) settles it, so a signal is handed back once at most.
std::atomic<bool> g_unsettled{false};

// Whether a call of the period ended in KeyboardInterrupt since the last SIGINT went into the
// flag: that call answered it.
std::atomic<bool> g_answered{false};

// Test aids: how many of the next enters (after the count is raised) and leaves (before it is
// lowered) send SIGINT to the process.
std::atomic<int> g_sigint_at_enter{0};
std::atomic<int> g_sigint_at_leave{0};

// The SIGINT action that was in place before on_sigint, passed every signal that arrives while no
// guarded statement runs. Two slots, so that a new action is written to the slot the handler does
// not read and then published by switching the index.
struct sigaction g_previous[2];
std::atomic<int> g_previous_slot{0};

static_assert(std::atomic<bool>::is_always_lock_free,
              "the interrupt handler needs a lock-free flag");
static_assert(std::atomic<std::size_t>::is_always_lock_free,
              "the interrupt handler needs a lock-free statement count");
static_assert(std::atomic<int>::is_always_lock_free,
              "the interrupt handler needs a lock-free slot index");

// Sends SIGINT when a test armed `armed` (one of the counters above) for this moment.
void sigint_if_armed(std::atomic<int>& armed) noexcept {
  if (armed.load(std::memory_order_relaxed) <= 0) return;
  if (armed.fetch_sub(1, std::memory_order_relaxed) > 0) raise(SIGINT);
}

struct GuardState {
  std::mutex mutex;
  // on_sigint has been installed for the process (it stays, passing signals on between
  // statements, and is put back after Python code replaces the SIGINT handler).
  bool installed = false;
  std::size_t nesting = 0;
  // Entries not settled yet: each counts from its enter until its call returned (or, outside a
  // call from the interpreter, until it leaves).
  std::size_t entries = 0;
};

GuardState* g_guard_state = nullptr;

// In a forked child the statements that had the guard engaged stayed behind in the parent, and
// the thread that forked runs none: with the count back at 0 the handler passes Ctrl-C on to the
// previous action, so it interrupts the child as usual.
void reset_guard_in_child() {
  GuardState& state = *g_guard_state;
  state.nesting = 0;
  state.entries = 0;
  g_running.store(0, std::memory_order_seq_cst);
  g_entries.store(0, std::memory_order_seq_cst);
  // The calls of the thread that forked return in the child without entries to settle.
  detail::t_guard_entries = 0;
  // A Ctrl-C the parent had not settled is the parent's to hand back.
  g_unsettled.store(false, std::memory_order_seq_cst);
}

GuardState& guard_state() {
  // Never destroyed: a statement may still leave the guard while the process shuts down.
  static GuardState* state = [] {
    g_guard_state = new GuardState();
    return g_guard_state;
  }();
  // Registered for the life of the process, in this order (the reset runs after the renewal).
  static const fork_safety::LifelongRegistration fork_hold{
      fork_safety::hold_across_fork(state->mutex, fork_safety::Rank::Binding)};
  static const fork_safety::LifelongRegistration fork_reset{
      fork_safety::reset_in_child(&reset_guard_in_child)};
  return *state;
}

bool is_on_sigint(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &on_sigint;
}

// Makes on_sigint the SIGINT handler unless it already is, keeping the action it replaces as the
// one to pass signals on to. Called with the state's mutex held.
void take_over_sigint_locked() noexcept {
  struct sigaction current;
  std::memset(&current, 0, sizeof(current));
  if (sigaction(SIGINT, nullptr, &current) != 0 || is_on_sigint(current)) return;
  const int next = 1 - g_previous_slot.load(std::memory_order_relaxed);
  g_previous[next] = current;
  g_previous_slot.store(next, std::memory_order_release);
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_sigaction = &on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  // Nothing sensible could follow a refused installation: statements run all the same, merely
  // without Ctrl-C, so the result is not examined.
  (void)sigaction(SIGINT, &action, nullptr);
}

// ---- following signal.signal ----------------------------------------------------------------
//
// Python's signal.signal installs its own C handler for the signal at every call, which would
// silently take SIGINT away from on_sigint. `_signal.signal` (what signal.signal calls) is
// therefore replaced by a function that calls the original and then takes SIGINT back, keeping
// the handler just installed as the one signals outside statements go to: the handler the user
// chose still runs for a Ctrl-C between statements.

PyObject* g_original_signal = nullptr;  // owned for the life of the process

PyObject* following_signal(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* result = PyObject_Vectorcall(g_original_signal, args, nargs, nullptr);
  if (result != nullptr) {
    GuardState& state = guard_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.installed) take_over_sigint_locked();
  }
  return result;
}

PyMethodDef g_following_signal_def = {
    "signal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&following_signal)),
    METH_FASTCALL,
    "signal(signalnum, handler, /)\n--\n\n"
    "Set the action for the given signal (SIGINT stays routed through tovlex's query interrupt\n"
    "guard, which passes it on to this handler while no query runs)."};

// Called once, with the interpreter lock held. Failing, it leaves signal.signal as it was.
void follow_signal_module() noexcept {
  PyObject* exc_type = nullptr;
  PyObject* exc_value = nullptr;
  PyObject* exc_tb = nullptr;
  PyErr_Fetch(&exc_type, &exc_value, &exc_tb);
  PyObject* module = PyImport_ImportModule("_signal");
  if (module != nullptr) {
    PyObject* original = PyObject_GetAttrString(module, "signal");
    PyObject* replacement = nullptr;
    if (original != nullptr) {
      g_original_signal = original;
      replacement = PyCFunction_New(&g_following_signal_def, nullptr);
    }
    if (replacement == nullptr || PyObject_SetAttrString(module, "signal", replacement) < 0) {
      PyErr_Clear();
    }
    Py_XDECREF(replacement);
    Py_DECREF(module);
  }
  PyErr_Clear();
  PyErr_Restore(exc_type, exc_value, exc_tb);
}

}  // namespace

const CancelFlag& query_interrupt_flag() {
  static const CancelFlag* flag = [] {
    auto* f = new CancelFlag();
    g_interrupt_flag.store(f->shared(), std::memory_order_release);
    return f;
  }();
  return *flag;
}

namespace {

// What a SIGINT does while no guarded statement runs: the action on_sigint replaced.
void pass_on(int signal_number, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[g_previous_slot.load(std::memory_order_acquire)];
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal_number, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    // The default action ends the process: the signal is blocked while this handler runs, so
    // it is delivered to the default action right after it returns.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
  } else if (previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
    previous.sa_handler(signal_number);
  }
}

}  // namespace

extern "C" void on_sigint(int signal_number, siginfo_t* info, void* context) {
  CancelFlag::Shared* flag = g_interrupt_flag.load(std::memory_order_acquire);
  if (flag != nullptr && g_running.load(std::memory_order_seq_cst) > 0) {
    // A new Ctrl-C: only a call that ends in KeyboardInterrupt from now on answers it. Both marks
    // are set before the flag, so a call that stops on the flag finds them.
    g_answered.store(false, std::memory_order_seq_cst);
    g_unsettled.store(true, std::memory_order_seq_cst);
    flag->raised.store(true, std::memory_order_seq_cst);
    if (g_entries.load(std::memory_order_seq_cst) > 0) return;
    // The busy period ended meanwhile, perhaps before it could settle this signal; unless it did
    // (or a call answered it), the signal goes where it would have gone had it come a moment
    // later.
    if (!g_unsettled.exchange(false, std::memory_order_seq_cst) ||
        g_answered.load(std::memory_order_seq_cst))
      return;
  }
  pass_on(signal_number, info, context);
}

void prepare_interrupt_guard() {
  (void)query_interrupt_flag();
  (void)guard_state();
}

// The flag and the state were built when the module loaded (prepare_interrupt_guard), so this
// allocates nothing: on a thread near the memory limit an allocation here could only end the
// process.
bool sigint_guard_enter() noexcept {
  const CancelFlag& flag = query_interrupt_flag();
  GuardState& state = guard_state();
  const bool settled_by_the_call = detail::t_call_frames > 0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.installed) {
      follow_signal_module();
      take_over_sigint_locked();
      state.installed = true;
    }
    if (state.entries == 0) flag.reset();
    ++state.entries;
    g_entries.store(state.entries, std::memory_order_seq_cst);
    ++state.nesting;
    g_running.store(state.nesting, std::memory_order_seq_cst);
  }
  if (settled_by_the_call) ++detail::t_guard_entries;
  sigint_if_armed(g_sigint_at_enter);
  return settled_by_the_call;
}

namespace {

// Sends SIGINT again for a Ctrl-C no call answered. With the count at 0 on_sigint passes it on;
// a statement that began since on another thread takes it as its own Ctrl-C instead, which it
// acts on or hands back in turn. It goes to this thread, where it is delivered before raise()
// returns, unless this thread blocks SIGINT: then to the process, for a thread that takes it.
void send_again() noexcept {
  sigset_t blocked;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGINT) == 1) {
    kill(getpid(), SIGINT);
    return;
  }
  raise(SIGINT);
}

}  // namespace

namespace {

// Settles `entries` entries, of calls that ended (in KeyboardInterrupt when `answered`). The
// settling that ends the busy period settles a Ctrl-C that came during it: one a call answered
// was answered already; one that none answered came too late for every call of the period, or
// was found by a look that let the call finish all the same: it is sent again, now that no
// statement runs, so that it reaches what it would have reached a moment later (the
// interpreter's KeyboardInterrupt or the handler given to signal.signal, once). Settling it at
// the end of the period rather than at each call's end delivers one Ctrl-C once however many
// calls ran on however many threads; the interpreter runs its SIGINT handler on the main thread
// whichever thread sends it.
void settle_entries(std::size_t entries, bool answered) noexcept {
  GuardState& state = guard_state();
  bool hand_back = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (answered) g_answered.store(true, std::memory_order_seq_cst);
    state.entries -= entries < state.entries ? entries : state.entries;
    g_entries.store(state.entries, std::memory_order_seq_cst);
    if (state.entries == 0 && g_unsettled.exchange(false, std::memory_order_seq_cst))
      hand_back = !g_answered.load(std::memory_order_seq_cst);
  }
  if (hand_back) send_again();
}

}  // namespace

void sigint_guard_leave(bool settled_by_the_call, bool by_exception) noexcept {
  sigint_if_armed(g_sigint_at_leave);
  GuardState& state = guard_state();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.nesting == 0) return;
    --state.nesting;
    g_running.store(state.nesting, std::memory_order_seq_cst);
  }
  // An entry of the engine's own threads has no call to wait for: a stop on the flag is the only
  // exception it leaves by.
  if (!settled_by_the_call) settle_entries(1, by_exception);
}

void settle_guard_entries(std::size_t entries, bool interrupted) noexcept {
  settle_entries(entries, interrupted);
}

void arm_sigint_in_guard(int at_enter, int at_leave) noexcept {
  g_sigint_at_enter.store(at_enter, std::memory_order_relaxed);
  g_sigint_at_leave.store(at_leave, std::memory_order_relaxed);
}

InterruptGuardState interrupt_guard_state() noexcept {
  GuardState& state = guard_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  InterruptGuardState out;
  out.installed = state.nesting > 0;
  out.nesting = state.nesting;
  struct sigaction current;
  std::memset(&current, 0, sizeof(current));
  if (sigaction(SIGINT, nullptr, &current) == 0) out.process_handler = is_on_sigint(current);
  out.handler_active = out.installed && out.process_handler;
  return out;
}

}  // namespace tovlex::py
