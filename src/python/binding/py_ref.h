// PyRef: an owned reference to a Python object.
//
// Copying takes a new reference and needs the interpreter lock. Destruction releases the
// reference at once when this thread holds the lock through our guards, and otherwise hands it
// to the deferred-release list, so engine code may drop objects that hold Python references
// (an embedder, a view's parent) on any thread.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "python/binding/gil.h"

namespace tovlex::py {

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (the result of most C-API calls).
  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(const PyRef& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(const PyRef& other) noexcept {
    if (this != &other) {
      Py_XINCREF(other.obj_);
      reset();
      obj_ = other.obj_;
    }
    return *this;
  }
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~PyRef() { reset(); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Gives up ownership: the caller now owns the reference.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  void reset() noexcept {
    if (PyObject* obj = std::exchange(obj_, nullptr)) {
      if (gil_held()) {
        Py_DECREF(obj);
      } else {
        defer_decref(obj);
      }
    }
  }

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// Takes over the result of a C-API call; a null result means the call failed with a Python
// error set, which is carried out of native code as PyErrAlreadySet (see errors.h).
PyRef checked(PyObject* result);

// A new Python int from an unsigned 64-bit count or id.
inline PyRef py_u64(std::uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }

// Python's True or False.
inline PyRef py_bool(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }

// dict[key] = value; a refusal of the dict is raised (PyErrAlreadySet).
void dict_set(PyObject* dict, const char* key, const PyRef& value);
// The same for a key that is not NUL-terminated (or not known to be).
void dict_set(PyObject* dict, std::string_view key, const PyRef& value);

// list.append(item); a refusal is raised (PyErrAlreadySet).
void list_append(PyObject* list, const PyRef& item);

// A dict key written into many rows ("type", "title", ...): its str is made on first use and
// kept for the life of the process, so a loop over rows neither builds nor hashes it again.
// Used with the interpreter lock held, like every object here.
class RowKey {
 public:
  constexpr explicit RowKey(const char* text) : text_(text) {}
  PyObject* get();

 private:
  const char* text_;
  PyObject* object_ = nullptr;
};

// dict[key] = value for a kept row key.
void dict_set(PyObject* dict, RowKey& key, const PyRef& value);

}  // namespace tovlex::py
