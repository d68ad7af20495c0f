/*
 * Normalises an argument that may be one string or a sequence of strings to a vector, with one
 * error message for every refused shape.
 */
#include "python/graph/pyapi/fluent/traverse_args.h"

#include <fmt/format.h>

#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

std::vector<std::string> str_or_str_list(PyObject* obj, const char* param) {
  // Tested first because a str is itself a sequence: "ab" would otherwise become "a" and "b".
  if (PyUnicode_Check(obj)) return {arg_str(obj, param)};
  const auto refuse = [&]() -> std::vector<std::string> {
    throw EngineError::invalid_argument(fmt::format("{} must be a string or list of strings", param));
  };
  // bytes passes PySequence_Check, so it needs its own test; a dict or a set fails the check and
  // is refused here too.
  if (PyBytes_Check(obj) || !PySequence_Check(obj)) return refuse();
  PyRef seq = PyRef::steal(PySequence_Fast(obj, ""));
  if (!seq) {
    // The failed call left a Python exception set, which must go before the C++ error takes its
    // place.
    PyErr_Clear();
    return refuse();
  }
  std::vector<std::string> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyUnicode_Check(item)) return refuse();
    out.push_back(arg_str(item, param));
  }
  return out;
}

}  // namespace tovlex::py
