// The command line's entry from Python, `_run_cli(argv)`.
#include <optional>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli/interrupt.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/error_py.h"
#include "python/front_end_args.h"
#include "python/module_functions.h"

namespace tovlex::py {

namespace {

constexpr const char* kRunCliParams[] = {"argv"};
constexpr KeywordOnlyParam kRunCliKeywords[] = {{"own_process", false}, {"console_script", false}};
constexpr FunctionDescription kRunCliDesc{nullptr, "_run_cli", kRunCliParams, 1, 1,
                                          kRunCliKeywords};

PyRef run_cli(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kRunCliDesc, call, argv);
  const std::vector<std::string> args = os_arguments(argv[0], "argv");
  const bool own_process = argv[1] != nullptr && arg_bool(argv[1], "own_process");
  const bool console_script = argv[2] != nullptr && arg_bool(argv[2], "console_script");
  flush_python_stdio();
  cli::CliOutcome outcome;
  {
    AllowThreads unlocked;
    std::optional<cli::CommandEndsProcess> ends_process;
    if (console_script) ends_process.emplace();
    outcome = cli::run_cli(args, own_process);
  }
  switch (outcome.kind) {
    case cli::CliOutcome::Kind::Ok: return PyRef::borrow(Py_None);
    case cli::CliOutcome::Kind::Exit:
      // Help, the version and refusals end the program through SystemExit rather than by ending
      // the process outright, so the host's finally blocks, atexit handlers and buffered output
      // still run.
      raise_system_exit(outcome.status);
    case cli::CliOutcome::Kind::ReportedAgentFailure:
      PyErr_SetNone(exception_type(ExcClass::CliReportedAgentFailure));
      throw PyErrAlreadySet{};
    case cli::CliOutcome::Kind::Error:
      // The message may quote a path that is not UTF-8; keep its bytes as surrogate escapes.
      raise_runtime_error(outcome.message);
  }
  return PyRef::borrow(Py_None);
}

PyMethodDef run_cli_def = method_kw<&run_cli>(
    "_run_cli",
    "_run_cli(argv, *, own_process=False, console_script=False)\n--\n\n"
    "Run the tovlex command line with `argv` (the arguments without the program name).\n"
    "`own_process` says that the process is this command's alone and ends with it, so the\n"
    "command may set the process's allocator for a short run. `console_script` says that the\n"
    "process ends once the command returns: SIGINT is left ignored from the command's end on,\n"
    "so a Ctrl-C after it finished does not change its outcome.");

}  // namespace

TOVLEX_MODULE_FUNCTION(ModuleFunction::RunCli, run_cli_def)

}  // namespace tovlex::py
