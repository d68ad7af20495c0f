// Python objects into engine Values.
//
// Every property value, list of values or mapping of values that Python hands to the engine
// enters through py_to_value. It runs with the interpreter lock held, calls no engine code, and
// only runs the object's own number protocols and the date-time and numpy methods it needs.
//
// Containers (dicts, lists, tuples, numpy arrays) are converted under a ContainerGuard that
// refuses a structure containing itself and nesting deeper than 64 containers, so hostile or
// accidental structures end in a clear Python error instead of a hang or a crash.
//
// Failures are reported the binding's way: the Python error is set and PyErrAlreadySet thrown.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"
#include "python/binding/py_ref.h"
#include "python/datatypes/numpy_decode.h"

namespace tovlex::py {

inline constexpr std::size_t kMaxContainerDepth = 64;
inline constexpr const char* kRecursiveContainerMessage =
    "Recursive Python containers cannot be converted";
inline constexpr const char* kContainerDepthMessage =
    "Python value exceeds the 64-container conversion depth";

// The Python containers whose conversion is in progress, outermost first, compared by
// identity. One top-level conversion owns one guard.
class ContainerGuard {
 public:
  std::size_t depth() const noexcept { return stack_.size(); }
  bool contains(PyObject* obj) const noexcept;

  // Admits `container` (recursion check first, then the depth limit) for the lifetime of the
  // returned scope; a refusal raises ValueError or RecursionError.
  class Scope {
   public:
    Scope(ContainerGuard& guard, PyObject* container);
    ~Scope() { guard_.stack_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    ContainerGuard& guard_;
  };

 private:
  std::vector<PyObject*> stack_;
};

// The recursive conversion; nested calls pass the guard of the enclosing container.
Value py_to_value(PyObject* obj, ContainerGuard& guard);
// A top-level conversion with a fresh guard.
Value py_to_value(PyObject* obj);

// A `datetime.datetime` (or subclass) as a naive date and time: aware values are moved to UTC
// and lose their zone, values whose zone reports no offset keep their wall-clock fields.
Timestamp py_datetime_to_value(PyObject* obj);

// Guarded conversions of a list, a tuple (or subclasses) into a List, and of a dict (or
// subclass) into a Map.
Value py_list_to_values(PyObject* list, ContainerGuard& guard);
Value py_tuple_to_values(PyObject* tuple, ContainerGuard& guard);
Value py_dict_to_map(PyObject* dict, ContainerGuard& guard);

// The direct reader of one- and two-dimensional numeric numpy arrays: the List and the number
// of list levels it built, or nothing when the array is not one it reads (other dimensions or
// element types, foreign byte order, or any failure while reading it). Never raises.
struct NumpyArrayValues {
  Value list;
  std::size_t levels = 0;
};
std::optional<NumpyArrayValues> numpy_array_to_vec(PyObject* array);

// True for numpy's `ndarray` type (by name and module, without importing numpy).
bool is_numpy_ndarray(PyObject* obj);

// An array's `tobytes()` buffer, kept alive by `owner`; nothing when the call fails or gives no
// bytes object (the error is cleared). Never raises.
struct NumpyBytes {
  PyRef owner;
  std::span<const std::byte> data;
};
std::optional<NumpyBytes> numpy_tobytes(PyObject* array);

// The element kind of a numpy dtype object whose byte order is native or irrelevant; nothing
// for every other dtype and on any failure while reading it. Never raises.
std::optional<NumpyElementKind> numpy_element_kind(PyObject* dtype);

// The UTF-8 text of a str (or subclass); nothing when `obj` is not one or has no UTF-8 form
// (a lone surrogate). Never raises: a failure is cleared.
std::optional<std::string_view> str_utf8_or_none(PyObject* obj);

// True when the type's `__module__` is `package` or one of its submodules ("numpy" matches
// "numpy" and "numpy.core", not "numpyx"). Never raises.
bool type_module_in(PyTypeObject* type, std::string_view package);

}  // namespace tovlex::py
