/*
 * Carries argument lists, buffered output, exit codes and error text between Python and native
 * front-end code. Text crosses in the file-system encoding in both directions, so bytes that do
 * not decode survive the trip. Failures set a Python error and throw, except in the flush, which
 * clears them.
 */
#include "python/front_end_args.h"

#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

std::vector<std::string> os_arguments(PyObject* argv, const char* param) {
  // A str is itself a sequence and would pass the check below, to be split into one argument per
  // character.
  if (PyUnicode_Check(argv)) {
    // The shared extraction routine words the refusal of a bare str.
    (void)arg_str_list(argv, param);
  }
  if (!PySequence_Check(argv)) throw_wrong_type(argv, "Sequence", param);
  const Py_ssize_t size = PySequence_Size(argv);
  if (size < 0) throw_pending();
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = checked(PySequence_GetItem(argv, i));
    if (!PyUnicode_Check(item.get())) throw_wrong_type(item.get(), "str", param);
    PyRef bytes = checked(PyUnicode_EncodeFSDefault(item.get()));
    out.emplace_back(PyBytes_AS_STRING(bytes.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  }
  return out;
}

void flush_python_stdio() {
  for (const char* name : {"stdout", "stderr"}) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    // Python leaves a standard stream as None when the process has no console, so there is nothing
    // to flush.
    if (stream == nullptr || stream == Py_None) continue;
    PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
    if (result == nullptr) {
      PyErr_Clear();  // a stream that cannot flush must not stop the command
    } else {
      Py_DECREF(result);
    }
  }
}

void raise_system_exit(int status) {
  PyRef code = checked(PyLong_FromLong(status));
  PyErr_SetObject(PyExc_SystemExit, code.get());
  throw PyErrAlreadySet{};
}

void raise_runtime_error(const std::string& message) {
  PyRef text = checked(PyUnicode_DecodeFSDefaultAndSize(message.data(),
                                                        static_cast<Py_ssize_t>(message.size())));
  PyErr_SetObject(PyExc_RuntimeError, text.get());
  throw PyErrAlreadySet{};
}

}  // namespace tovlex::py
