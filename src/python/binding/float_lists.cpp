#include "python/binding/float_lists.h"

#include <fmt/format.h>

#include "python/binding/errors.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

std::vector<float> extract_f32_list(PyObject* obj) {
  if (PyUnicode_Check(obj)) throw_type_error(kStrIsNotFloatSequence);
  if (!PySequence_Check(obj)) {
    throw_type_error(
        fmt::format("'{}' object is not an instance of 'Sequence'", type_name_of(obj)));
  }
  const Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) throw_pending();
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(size));
  // Lists and tuples are read without a method call per item. An item's __float__ may change
  // the list, so the length is read again each round and the item is held while it converts.
  if (PyList_Check(obj) || PyTuple_Check(obj)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
      PyObject* borrowed = PySequence_Fast_GET_ITEM(obj, i);
      if (PyFloat_CheckExact(borrowed)) {
        out.push_back(static_cast<float>(PyFloat_AS_DOUBLE(borrowed)));
        continue;
      }
      PyRef item = PyRef::borrow(borrowed);
      const double value = PyFloat_AsDouble(item.get());
      if (value == -1.0 && PyErr_Occurred()) throw_pending();
      out.push_back(static_cast<float>(value));
    }
    return out;
  }
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* raw = PySequence_GetItem(obj, i);
    if (raw == nullptr) throw_pending();
    PyRef item = PyRef::steal(raw);
    const double value = PyFloat_AsDouble(item.get());
    if (value == -1.0 && PyErr_Occurred()) throw_pending();
    out.push_back(static_cast<float>(value));
  }
  return out;
}

}  // namespace tovlex::py
