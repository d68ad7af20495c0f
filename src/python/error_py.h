// The module's typed exceptions and the one conversion from EngineError to them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/util/error.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// The 24 typed exception classes in the order they are added to the module, then the private
// command-line sentinel.
enum class ExcClass : int {
  KgError,
  CypherError,
  CypherSyntaxError,
  CypherTimeoutError,
  CypherExecutionError,
  CypherTypeMismatchError,
  SchemaError,
  ValidationError,
  ExprError,
  ConstraintError,
  ConstraintViolationError,
  ConstraintCreationError,
  TransactionConflictError,
  NodeNotFoundError,
  ConnectionNotFoundError,
  PropertyNotFoundError,
  FileError,
  FileFormatError,
  FileIoError,
  LoadMemoryLimitError,
  ArgumentError,
  MissingArgumentError,
  InternerCollisionError,
  InternalError,
  CliReportedAgentFailure,
};
inline constexpr int kTypedExceptionCount = 24;

// The class object (borrowed; it lives until the process ends), created on first use. The
// caller holds the interpreter lock.
PyObject* exception_type(ExcClass cls);

// Adds the 24 typed classes to the module (each also into `__all__`) with their class
// attributes. Throws on the first failure.
void add_exceptions(PyObject* module);
// Sets the class attribute `code` on the 24 typed classes.
void set_exception_codes();

// The Python exception for an engine error, not yet raised. Cancelled becomes
// KeyboardInterrupt("Query interrupted"); every other kind its typed class with the display
// text as message and the instance attribute `code` (and `line`/`col` for Cypher syntax and
// execution errors). Takes the interpreter lock when the caller does not hold it. If the
// exception cannot be built, the failure that stopped it (MemoryError) is returned instead.
PyRef engine_error_to_pyerr(const EngineError& error) noexcept;
// engine_error_to_pyerr, then sets the result as the pending exception.
void raise_engine_error(const EngineError& error) noexcept;

// Sets the instance attributes `line` and `col` (None when absent); failures are discarded.
void set_error_position(PyObject* exc, std::optional<std::uint32_t> line,
                        std::optional<std::uint32_t> col) noexcept;

// The typed error for a failed load, open or estimate, chosen by the failure's I/O kind: invalid
// input becomes an argument error, not found a file error naming `path`, invalid data a format
// error of `path` (empty for a byte buffer), and every other kind (permission denied, would
// block, unexpected end of file, out of memory, other) stays an I/O error with its kind. Errors
// that are already typed pass unchanged; among them the memory ceiling's refusal, the one
// failure that becomes LoadMemoryLimitError. An allocation or mapping that ran out of memory
// says nothing of a ceiling, and a failing disk nothing of the file's format.
EngineError io_error_to_pyerr(const EngineError& error, std::string_view path);

// Raises ArgumentError with a message of the caller's own (no instance `code`).
[[noreturn]] void throw_argument_error(const char* message);

}  // namespace tovlex::py
