// Failures inside the binding layer and how they travel out of native code.
//
// Native code reports a Python-level failure by setting the Python error and throwing
// PyErrAlreadySet; the call guard then returns the failure value to the interpreter. A Panic is
// a broken assumption of the binding itself (like an engine InternalError): the call guard
// raises it as the panic exception, which derives from BaseException so that ordinary
// `except Exception` handlers do not swallow a bug.
#pragma once

#include <Python.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "python/binding/py_ref.h"

namespace tovlex::py {

// A Python error is set; unwind to the call guard and let the interpreter raise it.
struct PyErrAlreadySet {};

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of a panic that carries no message of its own.
inline constexpr const char* kGenericPanicText = "native code failed without a message";

// Throws PyErrAlreadySet; when no error is set (a broken contract of the caller) a SystemError
// is set first so the interpreter never sees a failure without an exception.
[[noreturn]] void throw_pending();

// Sets an exception of the given class with a message and throws PyErrAlreadySet.
[[noreturn]] void throw_error(PyObject* exc_type, std::string_view message);
[[noreturn]] void throw_type_error(std::string_view message);
[[noreturn]] void throw_value_error(std::string_view message);
[[noreturn]] void throw_runtime_error(std::string_view message);

// Takes the pending exception out of the interpreter, normalised, with its traceback attached.
// Returns an empty reference when none is pending.
PyRef fetch_pending_exception() noexcept;
// Sets `exc` (an exception instance) as the pending exception.
void restore_exception(PyRef exc) noexcept;

// Adds a note (BaseException.add_note) to an exception instance; a failure is ignored.
void add_note(PyObject* exc, std::string_view note) noexcept;

// A new Python str from UTF-8 text; invalid UTF-8 is replaced. Out of memory is a Panic.
PyRef make_str(std::string_view text);

// The class of the binding layer's panic exception (process-wide, created on first use).
PyObject* panic_exception_type();
// Sets the panic exception with the given text (the generic text when null or empty).
void set_panic(const char* text) noexcept;

// The `__name__` of an object's type, for messages ("int", "KnowledgeGraph").
std::string type_name_of(PyObject* obj);

}  // namespace tovlex::py
