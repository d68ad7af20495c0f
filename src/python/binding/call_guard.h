// The call guard around every entry from the interpreter into native code.
//
// Engine failures (EngineError) become the typed Python exceptions; broken invariants
// (InternalError, Panic and any other stray C++ exception) become the panic exception; a Python
// error already set travels as PyErrAlreadySet. If reporting the failure fails in turn, the
// process ends with "uncaught panic at ffi boundary": an exception must never unwind into the
// interpreter's C frames.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <utility>

#include "engine/util/deferred_warnings.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/binding/guarded_calls.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// Converts the C++ exception being handled into the pending Python exception. Call only from a
// catch block.
void set_error_from_current_exception() noexcept;

// Issues the warnings the engine deferred on this thread (engine/util/deferred_warnings.h) as
// UserWarnings; false with the exception set when the warning filter turned one into an error
// (the rest are dropped).
bool emit_deferred_warnings() noexcept;

// A thread that asks for the interpreter lock back while the interpreter shuts down is ended by
// the interpreter (pthread_exit), which unwinds its stack. That unwind is no exception: the guards
// let it pass (it only runs destructors), so none of them may be noexcept, and every guard that
// releases the lock takes it back in a destructor that lets it through (noexcept(false)).
//
// Runs `fn` (returning PyRef) and returns a new reference, or null with an exception set. An
// empty PyRef returned without an exception set stays null without an exception (the iterator
// protocol's "exhausted"). Warnings the engine deferred during a successful call are issued
// before it returns. A Ctrl-C that came while the call ran in the interrupt guard is settled
// once the outcome is set (guarded_calls.h).
template <class Fn>
PyObject* guard_object(Fn&& fn) {
  GilScope scope;
  CallFrame frame;
  try {
    PyRef out = std::forward<Fn>(fn)();
    if (has_deferred_warnings() && !emit_deferred_warnings()) {
      frame.finish();
      return nullptr;
    }
    frame.finish();
    return out.release();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    frame.finish();
    return nullptr;
  }
}

// Runs `fn` (returning an integer status or size) and returns its result, or `failure` with an
// exception set.
template <class T, class Fn>
T guard_value(T failure, Fn&& fn) {
  GilScope scope;
  CallFrame frame;
  try {
    T out = std::forward<Fn>(fn)();
    frame.finish();
    return out;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    frame.finish();
    return failure;
  }
}

}  // namespace tovlex::py
