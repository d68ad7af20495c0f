// What the front-end entries (`_run_cli`, `_run_mcp_server`) share: the argument vector taken
// from Python, and Python's buffered output sent out before native code writes to the same
// descriptors.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

namespace tovlex::py {

// The arguments as the operating system would have handed them over: encoded with the
// file-system encoding, so a path that Python decoded with surrogate escapes gets its original
// bytes back. A str, a non-sequence or an item that is not a str raises TypeError naming `param`.
std::vector<std::string> os_arguments(PyObject* argv, const char* param);

// Flushes sys.stdout and sys.stderr; a stream that cannot flush is passed over.
void flush_python_stdio();

// Raises SystemExit(status) (throws PyErrAlreadySet), so the host's finally blocks, atexit
// handlers and buffered output still run and a console script keeps the status.
[[noreturn]] void raise_system_exit(int status);

// Raises RuntimeError with `message`, whose bytes that are not UTF-8 (a quoted path) are kept as
// surrogate escapes.
[[noreturn]] void raise_runtime_error(const std::string& message);

}  // namespace tovlex::py
