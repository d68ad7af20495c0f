/*
 * Turns a dict key shared by two nodes into a Python exception. The message is put together from
 * the caller's context and the key's repr, made into an exception object through the engine's
 * invalid-argument error, and then either handed back unraised or set as the pending Python error
 * and thrown.
 */
#include "python/graph/pyapi/node_key_choice.h"

#include <fmt/format.h>

#include <string>

#include "engine/util/error.h"
#include "python/binding/errors.h"
#include "python/error_py.h"

namespace tovlex::py {

namespace {

// A repr that raises or has no UTF-8 form gives a placeholder; its Python error is cleared so that
// it cannot displace the refusal being built.
std::string node_key_repr(PyObject* key) {
  PyObject* raw = PyObject_Repr(key);
  if (raw == nullptr) {
    PyErr_Clear();
    return "<unrepresentable>";
  }
  PyRef repr = PyRef::steal(raw);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(repr.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "<unrepresentable>";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

PyRef check_node_key_choice(const NodeKeyContext& context, PyObject* key) {
  const char* word = context.by_title ? "title" : "id";
  const char* reason = context.by_title ? "titles are not unique, not even within one type"
                                        : "ids are unique per type, not across types";
  const std::string text = fmt::format("{} found two nodes sharing {} {}; {}, so {}.",
                                       context.operation, word, node_key_repr(key), reason,
                                       context.remedy);
  return engine_error_to_pyerr(EngineError::invalid_argument(text));
}

void raise_node_key_choice(const NodeKeyContext& context, PyObject* key) {
  PyRef error = check_node_key_choice(context, key);
  // PyErr_SetObject takes its own references, so `error` may be released during unwinding.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
  throw_pending();
}

}  // namespace tovlex::py
