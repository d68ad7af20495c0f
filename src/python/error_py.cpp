/*
 * Turns engine failures into Python exceptions from one table, in which each row gives a class its
 * qualified name, base, code and doc text and is indexed by ExcClass. Classes are created on first
 * request, base before derived, and kept in a parallel array of cells. Module setup goes through
 * add_exceptions, which publishes the classes and then sets their class attributes. At run time
 * engine_error_to_pyerr maps the error's kind to a class, calls it with the display text and sets
 * the instance attributes. That conversion takes the interpreter lock itself, while the functions
 * that create or publish classes expect the caller to hold it.
 */
#include "python/error_py.h"

#include <array>
#include <string>
#include <string_view>

#include "python/binding/errors.h"
#include "python/binding/exception_cell.h"
#include "python/binding/gil.h"
#include "python/binding/module_add.h"

namespace tovlex::py {

namespace {

// Cannot be confused with a real base, because ExcClass values start at 0.
constexpr int kNoBase = -1;  // derives from the host's Exception

// The hierarchy is stored as links between rows: CypherSyntaxError names the row of CypherError,
// which names KgError, which has kNoBase. A base is therefore an index into the same table, not a
// Python object, and the table can stay constant data.
struct ExcInfo {
  const char* qualified_name;
  int base;
  const char* code;  // class attribute `code`; null: None (or no attribute for the sentinel)
  const char* doc;
};

// Lets a row name its base by enumerator, since a scoped enum does not convert to int by itself.
constexpr int idx(ExcClass c) { return static_cast<int>(c); }

// Rows must stay in ExcClass order, because the enumerator's value is the index; a misplaced row
// would give a class another one's name, base and code. A row left out still compiles and leaves a
// zeroed entry at the end. The extra place after kTypedExceptionCount belongs to the sentinel,
// which the loops bounded by that count do not reach.
constexpr std::array<ExcInfo, kTypedExceptionCount + 1> kExceptions = {{
    {"tovlex.KgError", kNoBase, nullptr, "Base class for typed Tovlex engine failures."},
    {"tovlex.CypherError", idx(ExcClass::KgError), nullptr,
     "Base for all Cypher-related errors (syntax, timeout, execution, type)."},
    {"tovlex.CypherSyntaxError", idx(ExcClass::CypherError), "CypherSyntax",
     "Cypher parser / tokenizer rejected the query. Always has `.line` and `.col` attributes "
     "(1-indexed); both are `None` when the parser couldn't pin a position."},
    {"tovlex.CypherTimeoutError", idx(ExcClass::CypherError), "CypherTimeout",
     "Cypher query exceeded its `timeout_ms`."},
    {"tovlex.CypherExecutionError", idx(ExcClass::CypherError), "CypherExecution",
     "Cypher executor failure during query evaluation. Has `.line` and `.col` attributes when "
     "the failure is pinned to a source position."},
    {"tovlex.CypherTypeMismatchError", idx(ExcClass::CypherError), "CypherTypeMismatch",
     "Cypher value-type mismatch in an expression (e.g. arithmetic on a String)."},
    {"tovlex.SchemaError", idx(ExcClass::KgError), "Schema",
     "Schema validation failure (unknown property, type mismatch at pattern literal)."},
    {"tovlex.ValidationError", idx(ExcClass::KgError), "Validation",
     "Structural validation failure (missing required field, wrong connection endpoint, etc.)."},
    {"tovlex.ExprError", idx(ExcClass::KgError), "Expr", "Blueprint expression evaluation failure."},
    {"tovlex.ConstraintError", idx(ExcClass::KgError), nullptr,
     "Base class for declared-integrity-constraint failures (UNIQUE / NOT NULL / NODE KEY). "
     "Catch this to handle any constraint problem."},
    {"tovlex.ConstraintViolationError", idx(ExcClass::ConstraintError), "ConstraintViolation",
     "A write violated a declared constraint — a UNIQUE duplicate, or a NOT NULL / NODE KEY "
     "property left absent. The write was rejected before touching storage, so the graph is "
     "unchanged."},
    {"tovlex.ConstraintCreationError", idx(ExcClass::ConstraintError), "ConstraintCreationFailed",
     "Declaring a constraint failed because the stored data already violates it. Deduplicate the "
     "node type, then re-declare."},
    {"tovlex.TransactionConflictError", idx(ExcClass::KgError), "TransactionConflict",
     "An optimistic-concurrency commit lost its race — the graph advanced between `begin()` and "
     "`commit()`, so nothing was applied. Retry the whole transaction against a fresh "
     "`begin()`; `tovlex.retry_on_conflict` does this for you."},
    {"tovlex.NodeNotFoundError", idx(ExcClass::KgError), "NodeNotFound",
     "A node identified by `(node_type, id)` doesn't exist."},
    {"tovlex.ConnectionNotFoundError", idx(ExcClass::KgError), "ConnectionNotFound",
     "A connection type isn't declared in the schema."},
    {"tovlex.PropertyNotFoundError", idx(ExcClass::KgError), "PropertyNotFound",
     "A property is missing from a node or relationship."},
    {"tovlex.FileError", idx(ExcClass::KgError), "FileNotFound",
     "A file the user named doesn't exist on disk."},
    {"tovlex.FileFormatError", idx(ExcClass::KgError), "FileFormat",
     "A file's contents are malformed (bad .tvx header, truncated blueprint, etc.)."},
    {"tovlex.FileIoError", idx(ExcClass::KgError), "FileIo",
     "Generic I/O failure (permission denied, mid-read EOF, mmap failure)."},
    {"tovlex.LoadMemoryLimitError", idx(ExcClass::KgError), "LoadMemoryLimit",
     "A .tvx load exceeded max_load_mb / TOVLEX_MAX_LOAD_MB at the metadata precheck or the "
     "pre-publication legacy portable-normalization check. The file is valid."},
    {"tovlex.ArgumentError", idx(ExcClass::KgError), "InvalidArgument",
     "A user-supplied argument violated a precondition."},
    {"tovlex.MissingArgumentError", idx(ExcClass::KgError), "MissingArgument",
     "A required argument wasn't passed."},
    {"tovlex.InternerCollisionError", idx(ExcClass::KgError), "Internal",
     "Two distinct names collided on the persisted interner key; the operation was rejected "
     "unchanged."},
    {"tovlex.InternalError", idx(ExcClass::KgError), "Internal",
     "Invariant violation — tovlex-internal bug. Reports the source location."},
    {"tovlex._CliReportedAgentFailure", kNoBase, nullptr,
     "Private sentinel: the CLI already emitted a structured agent failure."},
}};

// Cell i holds the class described by row i of kExceptions, so the two arrays must keep the same
// size and order.
std::array<ExceptionCell, kTypedExceptionCount + 1> g_cells;

// Returns a pointer into the same literal, so nothing is allocated and the text stays
// null-terminated. For "tovlex.KgError" the last dot is at 6 and the result starts at 7, giving
// "KgError". Each name in the table has such a dot.
const char* short_name(const ExcInfo& info) {
  std::string_view name(info.qualified_name);
  return info.qualified_name + name.rfind('.') + 1;
}

// The class of each engine error kind, in ErrorKind order. Cancelled has no class of its own.
constexpr std::array<ExcClass, kErrorKindCount> kClassOfKind = {
    ExcClass::CypherSyntaxError,        // CypherSyntax
    ExcClass::CypherTimeoutError,       // CypherTimeout
    ExcClass::CypherExecutionError,     // CypherExecution
    ExcClass::CypherTypeMismatchError,  // CypherTypeMismatch
    ExcClass::KgError,                  // Cancelled (KeyboardInterrupt instead)
    ExcClass::SchemaError,              // Schema
    ExcClass::ValidationError,          // Validation
    ExcClass::ConstraintViolationError, // ConstraintViolation
    ExcClass::ConstraintCreationError,  // ConstraintCreationFailed
    ExcClass::TransactionConflictError, // TransactionConflict
    ExcClass::ExprError,                // Expr
    ExcClass::NodeNotFoundError,        // NodeNotFound
    ExcClass::ConnectionNotFoundError,  // ConnectionNotFound
    ExcClass::PropertyNotFoundError,    // PropertyNotFound
    ExcClass::FileError,                // FileNotFound
    ExcClass::FileFormatError,          // FileFormat
    ExcClass::FileIoError,              // FileIo
    ExcClass::LoadMemoryLimitError,     // LoadMemoryLimit
    ExcClass::ArgumentError,            // InvalidArgument (name, expected, found)
    ExcClass::ArgumentError,            // InvalidArgument (message)
    ExcClass::MissingArgumentError,     // MissingArgument
    ExcClass::InternerCollisionError,   // InternerCollision
    ExcClass::InternalError,            // Internal
};
// kClassOfKind is indexed by the kind's number. This ties its length to Internal being the last
// kind, but it cannot see the order: two kinds swapped in the middle would still compile and map
// to each other's classes.
static_assert(static_cast<int>(ErrorKind::Internal) == kErrorKindCount - 1);

// Class attributes belong to module setup, where a failure has to stop the import, so this one
// throws while set_instance_attr does not.
void set_class_attr(PyObject* cls, const char* name, PyObject* value) {
  if (PyObject_SetAttrString(cls, name, value) < 0) throw_pending();
}

// Attributes on an instance are extras, and losing one must not replace the error being reported.
// A null `value` means that making it failed with a Python error pending; that error is cleared as
// well, so callers can pass the result of a constructor unchecked.
void set_instance_attr(PyObject* exc, const char* name, PyObject* value) noexcept {
  if (value == nullptr || PyObject_SetAttrString(exc, name, value) < 0) PyErr_Clear();
}

// Gives a new reference in both cases, or null with a Python error set if the int cannot be made.
// Callers hand that null to set_instance_attr and release with Py_XDECREF.
PyObject* int_or_none(std::optional<std::uint32_t> v) {
  if (!v) return Py_NewRef(Py_None);
  return PyLong_FromUnsignedLong(*v);
}

// Builds the exception with the lock held; any failure is returned as the exception.
PyRef build_exception(const EngineError& error) {
  // Must come before the table lookup, where Cancelled is mapped to KgError only to fill its
  // place. KeyboardInterrupt does not derive from Exception, so an `except Exception` around a
  // query does not swallow Ctrl-C.
  if (error.kind() == ErrorKind::Cancelled) {
    PyObject* exc = PyObject_CallFunction(PyExc_KeyboardInterrupt, "s", "Query interrupted");
    return exc != nullptr ? PyRef::steal(exc) : fetch_pending_exception();
  }
  // Borrowed, so it is not released here. If creating the class or the message throws,
  // engine_error_to_pyerr catches it and returns that failure instead.
  PyObject* cls = exception_type(kClassOfKind[static_cast<int>(error.kind())]);
  PyRef message = make_str(error.display());
  PyObject* raw = PyObject_CallOneArg(cls, message.get());
  if (raw == nullptr) return fetch_pending_exception();
  PyRef exc = PyRef::steal(raw);
  if (error.kind() == ErrorKind::CypherSyntax) {
    set_error_position(exc.get(), error.line(), error.column());
  } else if (error.kind() == ErrorKind::CypherExecution) {
    bool both = error.line().has_value() && error.column().has_value();
    set_error_position(exc.get(), both ? error.line() : std::nullopt,
                       both ? error.column() : std::nullopt);
  }
  // The instance attribute shadows the `code` on the class, so the error's own code wins over the
  // one in the table.
  std::string_view code = error.code();
  PyObject* code_str = PyUnicode_FromStringAndSize(code.data(), static_cast<Py_ssize_t>(code.size()));
  set_instance_attr(exc.get(), "code", code_str);
  Py_XDECREF(code_str);
  return exc;
}

}  // namespace

// The callback asks for the base class through this same function, so a first request for
// CypherSyntaxError creates KgError, then CypherError, then itself. The recursion ends because
// each chain of bases in the table leads to kNoBase.
PyObject* exception_type(ExcClass cls) {
  const int i = static_cast<int>(cls);
  const ExcInfo& info = kExceptions[static_cast<std::size_t>(i)];
  return g_cells[static_cast<std::size_t>(i)].get([&info]() -> PyObject* {
    PyObject* base = info.base == kNoBase ? PyExc_Exception
                                          : exception_type(static_cast<ExcClass>(info.base));
    return PyErr_NewExceptionWithDoc(info.qualified_name, info.doc, base, nullptr);
  });
}

void set_exception_codes() {
  // The three bases first (None), then the code of every concrete class, in table order.
  for (ExcClass base : {ExcClass::KgError, ExcClass::CypherError, ExcClass::ConstraintError}) {
    set_class_attr(exception_type(base), "code", Py_None);
  }
  // Stops before the sentinel, which derives from Exception directly and so ends up with no `code`
  // at all. Each concrete class needs a value of its own, since it would otherwise inherit None
  // from its base.
  for (int i = 0; i < kTypedExceptionCount; ++i) {
    const ExcInfo& info = kExceptions[static_cast<std::size_t>(i)];
    // True here only for the three bases, which keep the None set above.
    if (info.code == nullptr) continue;
    PyRef code = make_str(info.code);
    set_class_attr(exception_type(static_cast<ExcClass>(i)), "code", code.get());
  }
}

// The first three classes are added by hand so that the position defaults can be set before the
// rest follow. Classes reach the module in ExcClass order throughout. A throw part way leaves
// those already added in place, so the caller has to give up the module.
void add_exceptions(PyObject* module) {
  auto add = [module](ExcClass cls) {
    module_add(module, short_name(kExceptions[static_cast<std::size_t>(cls)]), exception_type(cls));
  };
  add(ExcClass::KgError);
  add(ExcClass::CypherError);
  add(ExcClass::CypherSyntaxError);
  // None on the class makes `line` and `col` readable on an exception that never went through
  // set_error_position, such as one raised from Python code. CypherExecutionError is created here
  // but added only by the loop below, so the order of the module is kept.
  for (ExcClass positioned : {ExcClass::CypherSyntaxError, ExcClass::CypherExecutionError}) {
    PyObject* cls = exception_type(positioned);
    set_class_attr(cls, "line", Py_None);
    set_class_attr(cls, "col", Py_None);
  }
  // Runs from 3 (CypherTimeoutError) to 23 (InternalError); 0 to 2 were added above, and 24, the
  // sentinel, is not published here.
  for (int i = idx(ExcClass::CypherTimeoutError); i < kTypedExceptionCount; ++i) {
    add(static_cast<ExcClass>(i));
  }
  set_exception_codes();
}

// The two attributes are handled independently: if the int for `line` cannot be made, its error is
// cleared and `col` is still set. Only this instance changes, so the None defaults on the class
// stay as they are.
void set_error_position(PyObject* exc, std::optional<std::uint32_t> line,
                        std::optional<std::uint32_t> col) noexcept {
  GilAcquire gil;
  PyObject* line_obj = int_or_none(line);
  set_instance_attr(exc, "line", line_obj);
  Py_XDECREF(line_obj);
  PyObject* col_obj = int_or_none(col);
  set_instance_attr(exc, "col", col_obj);
  Py_XDECREF(col_obj);
}

// An exception leaving a noexcept function would end the process, so each handler turns the
// failure into a Python error and returns that. bad_alloc is caught ahead of its base
// std::exception, so it becomes MemoryError and not a panic.
PyRef engine_error_to_pyerr(const EngineError& error) noexcept {
  GilAcquire gil;
  try {
    return build_exception(error);
  } catch (const PyErrAlreadySet&) {
    return fetch_pending_exception();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return fetch_pending_exception();
  } catch (const std::exception& failure) {
    set_panic(failure.what());
    return fetch_pending_exception();
  }
}

// The lock is held across both steps, because setting the pending error needs it just as building
// the exception does. This returns normally, so the caller still has to report the failure to
// Python itself.
void raise_engine_error(const EngineError& error) noexcept {
  GilAcquire gil;
  restore_exception(engine_error_to_pyerr(error));
}

// Works on engine errors alone and needs no lock; the result has yet to go through
// engine_error_to_pyerr to become an exception.
EngineError io_error_to_pyerr(const EngineError& error, std::string_view path) {
  if (error.kind() != ErrorKind::FileIo && error.kind() != ErrorKind::FileNotFound) return error;
  // An error that carries no I/O kind falls back on its own kind: FileNotFound counts as NotFound,
  // and FileIo as Other, which leaves it an I/O error.
  const IoKind kind =
      error.io_kind().value_or(error.kind() == ErrorKind::FileNotFound ? IoKind::NotFound
                                                                       : IoKind::Other);
  switch (kind) {
    case IoKind::InvalidInput: return EngineError::invalid_argument(error.message());
    case IoKind::NotFound:
      // A file missing inside the graph (a section of a disk graph directory, the generation
      // CURRENT names) is named itself; only a failure without a path of its own names the
      // path the caller gave.
      if (error.kind() == ErrorKind::FileNotFound && !error.message().empty())
        return EngineError::file_not_found(error.message());
      // Reached by a FileIo error whose I/O kind is NotFound, whatever its message, and by a
      // FileNotFound error with an empty message.
      return EngineError::file_not_found(std::string(path));
    case IoKind::InvalidData: return EngineError::file_format(std::string(path), error.message());
    // Spelled out without a default, so a compiler that checks switches can point at a new IoKind.
    // These keep their message and kind, and the caller's path is not added.
    case IoKind::PermissionDenied:
    case IoKind::WouldBlock:
    case IoKind::OutOfMemory:
    case IoKind::UnexpectedEof:
    case IoKind::Other: break;
  }
  return EngineError::file_io(error.message(), kind);
}

// Does not go through build_exception, so reading `code` on the result finds the class attribute,
// "InvalidArgument". The caller must hold the interpreter lock.
void throw_argument_error(const char* message) {
  throw_error(exception_type(ExcClass::ArgumentError), message);
}

}  // namespace tovlex::py
