// The graph MCP server's entry from Python, `_run_mcp_server(argv, embedder_factory=None)`.
#include <memory>
#include <string>
#include <vector>

#include "mcp_server/lib.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/binding/py_ref.h"
#include "python/front_end_args.h"
#include "python/graph/pyapi/embedder_adapter.h"
#include "python/module_functions.h"

namespace tovlex::py {

namespace {

constexpr const char* kRunMcpServerParams[] = {"argv", "embedder_factory"};
constexpr FunctionDescription kRunMcpServerDesc{nullptr, "_run_mcp_server", kRunMcpServerParams, 0,
                                                1};

// The factory crosses into the server as a plain callback. It holds its own reference on the
// Python object; whoever drops the last copy without the interpreter lock has the release
// deferred to the next entry from Python, at the latest when this call takes the lock back.
mcp_server::EmbedderFactoryHandle factory_handle(PyObject* factory) {
  if (factory == nullptr || factory == Py_None) return nullptr;
  auto held = std::make_shared<PyRef>(PyRef::borrow(factory));
  return std::make_shared<const mcp_server::EmbedderFactory>(
      [held](const std::string& config_json) {
        return PyEmbedderAdapter::from_factory(held->get(), config_json);
      });
}

// How --selftest starts a second copy of the server from here. The running executable is the
// interpreter, which given server arguments alone would not run the server at all; the child
// interpreter imports the module and calls this entry with the forwarded arguments. Empty when
// the interpreter does not know its own executable (the running executable is then tried).
std::vector<std::string> selftest_host_command() {
  PyObject* executable = PySys_GetObject("executable");  // borrowed
  if (executable == nullptr || !PyUnicode_Check(executable)) return {};
  PyObject* bytes = PyUnicode_EncodeFSDefault(executable);
  if (bytes == nullptr) {
    PyErr_Clear();
    return {};
  }
  std::string program(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  if (program.empty()) return {};
  return {std::move(program), "-c", "import sys, tovlex; tovlex._run_mcp_server(sys.argv[1:])"};
}

// While the server runs, standard output carries the protocol alone: Python code that prints
// (an embedder factory, a model it loads) writes to sys.stderr instead. The server points
// descriptor 1 itself at standard error for the same time; this covers what Python would
// otherwise keep in sys.stdout's buffer and write after the run.
class StdoutToStderr {
 public:
  StdoutToStderr() : saved_(PySys_GetObject("stdout")) {  // borrowed
    Py_XINCREF(saved_);
    PyObject* err = PySys_GetObject("stderr");
    if (saved_ != nullptr && PySys_SetObject("stdout", err != nullptr ? err : Py_None) != 0) PyErr_Clear();
  }
  ~StdoutToStderr() {
    if (saved_ == nullptr) return;
    flush_python_stdio();
    if (PySys_SetObject("stdout", saved_) != 0) PyErr_Clear();
    Py_DECREF(saved_);
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  PyObject* saved_;
};

PyRef run_mcp_server(PyObject* /*module*/, const FastArgs& call) {
  PyObject* args[2] = {};
  extract_arguments(kRunMcpServerDesc, call, args);
  const std::vector<std::string> argv = os_arguments(args[0], "argv");
  mcp_server::EmbedderFactoryHandle factory = factory_handle(args[1]);
  const std::vector<std::string> host_command = selftest_host_command();
  flush_python_stdio();
  mcp_server::EntryOutcome outcome;
  {
    const StdoutToStderr python_stdout;
    AllowThreads unlocked;
    outcome = mcp_server::run_mcp_server(argv, factory, host_command);
  }
  // The lock is held again: the factory's reference goes now unless a tool still running past
  // the drain holds a copy.
  factory.reset();
  switch (outcome.kind) {
    case mcp_server::EntryOutcome::Kind::Ok: return PyRef::borrow(Py_None);
    case mcp_server::EntryOutcome::Kind::Exit:
      // Help and usage errors have been printed; SystemExit rather than ending the process, so
      // the host's finally blocks, atexit handlers and buffered output still run and a console
      // script exits with the same status.
      raise_system_exit(outcome.status);
    case mcp_server::EntryOutcome::Kind::Error: raise_runtime_error(outcome.message);
  }
  return PyRef::borrow(Py_None);
}

PyMethodDef run_mcp_server_def = method_kw<&run_mcp_server>(
    "_run_mcp_server",
    "_run_mcp_server(argv, embedder_factory=None)\n--\n\n"
    "Run the MCP server in-process and block until it exits.\n\n"
    "`argv` is the argument vector without the program name, which the entry synthesises. The "
    "server serves over standard input and output with its own runtime and blocks for the "
    "lifetime of the process with the interpreter lock released. `embedder_factory`, when "
    "given, is a Python callable `factory(config_json: str) -> EmbeddingModel` whose argument "
    "is the manifest's whole `extensions.embedder` object; it is invoked only for an embedder "
    "library hosted in Python (any `library` value other than `fastembed-rs`, or a `factory:` "
    "escape). The server wraps the returned model in an adapter that re-takes the interpreter "
    "lock only for each embedding call. A standalone server build supplies no factory, so such "
    "a library fails there and `library: fastembed-rs` must be used instead.");

}  // namespace

TOVLEX_MODULE_FUNCTION(ModuleFunction::RunMcpServer, run_mcp_server_def)

}  // namespace tovlex::py
