// The command line's entry from Python, `_run_cli(argv)`.
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/error_py.h"
#include "python/module_functions.h"

namespace tovlex::py {

namespace {

// The arguments as the operating system would have handed them over: encoded with the
// file-system encoding, so a path that Python decoded with surrogate escapes gets its original
// bytes back.
std::vector<std::string> os_arguments(PyObject* argv) {
  if (PyUnicode_Check(argv)) {
    // The shared extraction routine words the refusal of a bare str.
    (void)arg_str_list(argv, "argv");
  }
  if (!PySequence_Check(argv)) throw_wrong_type(argv, "Sequence", "argv");
  const Py_ssize_t size = PySequence_Size(argv);
  if (size < 0) throw_pending();
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = checked(PySequence_GetItem(argv, i));
    if (!PyUnicode_Check(item.get())) throw_wrong_type(item.get(), "str", "argv");
    PyRef bytes = checked(PyUnicode_EncodeFSDefault(item.get()));
    out.emplace_back(PyBytes_AS_STRING(bytes.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  }
  return out;
}

// Python's own buffered output goes out before the command writes to the same descriptors.
void flush_python_stdio() {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (stream == nullptr || stream == Py_None) continue;
    PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
    if (result == nullptr) {
      PyErr_Clear();  // a stream that cannot flush must not stop the command
    } else {
      Py_DECREF(result);
    }
  }
}

constexpr const char* kRunCliParams[] = {"argv"};
constexpr FunctionDescription kRunCliDesc{nullptr, "_run_cli", kRunCliParams, 1, 1};

PyRef run_cli(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kRunCliDesc, call, argv);
  const std::vector<std::string> args = os_arguments(argv[0]);
  flush_python_stdio();
  cli::CliOutcome outcome;
  {
    AllowThreads unlocked;
    outcome = cli::run_cli(args);
  }
  switch (outcome.kind) {
    case cli::CliOutcome::Kind::Ok: return PyRef::borrow(Py_None);
    case cli::CliOutcome::Kind::Exit: {
      // Help, the version and refusals end the program through SystemExit rather than by ending
      // the process outright, so the host's finally blocks, atexit handlers and buffered output
      // still run.
      PyRef status = checked(PyLong_FromLong(outcome.status));
      PyErr_SetObject(PyExc_SystemExit, status.get());
      throw PyErrAlreadySet{};
    }
    case cli::CliOutcome::Kind::ReportedAgentFailure:
      PyErr_SetNone(exception_type(ExcClass::CliReportedAgentFailure));
      throw PyErrAlreadySet{};
    case cli::CliOutcome::Kind::Error: {
      // The message may quote a path that is not UTF-8; keep its bytes as surrogate escapes.
      PyRef text = checked(PyUnicode_DecodeFSDefaultAndSize(
          outcome.message.data(), static_cast<Py_ssize_t>(outcome.message.size())));
      PyErr_SetObject(PyExc_RuntimeError, text.get());
      throw PyErrAlreadySet{};
    }
  }
  return PyRef::borrow(Py_None);
}

PyMethodDef run_cli_def = method_kw<&run_cli>(
    "_run_cli",
    "_run_cli(argv)\n--\n\n"
    "Run the tovlex command line with `argv` (the arguments without the program name).");

}  // namespace

TOVLEX_MODULE_FUNCTION(ModuleFunction::RunCli, run_cli_def)

}  // namespace tovlex::py
