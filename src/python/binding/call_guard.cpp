#include "python/binding/call_guard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "engine/util/error.h"
#include "python/error_py.h"

namespace tovlex::py {

bool emit_deferred_warnings() noexcept {
  try {
    for (const std::string& text : take_deferred_warnings())
      if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) return false;
  } catch (...) {
    // Out of memory while taking them: they are lost, the call's result is not.
  }
  return true;
}

void set_error_from_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (const PyErrAlreadySet&) {
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
      }
    } catch (const EngineError& error) {
      raise_engine_error(error);
    } catch (const std::bad_alloc& error) {
      // A failed allocation has nothing to say beyond MemoryError; a failure that tells more
      // (a library that could not be mapped) keeps its text.
      if (std::strcmp(error.what(), std::bad_alloc().what()) == 0) {
        PyErr_NoMemory();
      } else {
        PyErr_SetString(PyExc_MemoryError, error.what());
      }
    } catch (const std::exception& error) {
      // InternalError, Panic and anything the standard library throws: all are bugs.
      set_panic(error.what());
    } catch (...) {
      set_panic(nullptr);
    }
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

}  // namespace tovlex::py
