#include "python/binding/errors.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "python/binding/exception_cell.h"

namespace tovlex::py {

PyRef checked(PyObject* result) {
  if (result == nullptr) throw_pending();
  return PyRef::steal(result);
}

void dict_set(PyObject* dict, const char* key, const PyRef& value) {
  if (PyDict_SetItemString(dict, key, value.get()) < 0) throw_pending();
}

void dict_set(PyObject* dict, std::string_view key, const PyRef& value) {
  PyRef k = make_str(key);
  if (PyDict_SetItem(dict, k.get(), value.get()) < 0) throw_pending();
}

void list_append(PyObject* list, const PyRef& item) {
  if (PyList_Append(list, item.get()) < 0) throw_pending();
}

PyObject* RowKey::get() {
  if (object_ == nullptr) {
    object_ = PyUnicode_InternFromString(text_);
    if (object_ == nullptr) throw_pending();
  }
  return object_;
}

void dict_set(PyObject* dict, RowKey& key, const PyRef& value) {
  if (PyDict_SetItem(dict, key.get(), value.get()) < 0) throw_pending();
}

void throw_pending() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  }
  throw PyErrAlreadySet{};
}

void throw_error(PyObject* exc_type, std::string_view message) {
  PyRef text = make_str(message);
  PyErr_SetObject(exc_type, text.get());
  throw PyErrAlreadySet{};
}

void throw_type_error(std::string_view message) { throw_error(PyExc_TypeError, message); }
void throw_value_error(std::string_view message) { throw_error(PyExc_ValueError, message); }
void throw_runtime_error(std::string_view message) { throw_error(PyExc_RuntimeError, message); }

PyRef fetch_pending_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return PyRef();
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(traceback);
  Py_XDECREF(type);
  return PyRef::steal(value);
#endif
}

void restore_exception(PyRef exc) noexcept {
  PyObject* value = exc.release();
  if (value == nullptr) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(value);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

void add_note(PyObject* exc, std::string_view note) noexcept {
  PyObject* text = PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace");
  if (text == nullptr) {
    PyErr_Clear();
    return;
  }
  PyObject* result = PyObject_CallMethod(exc, "add_note", "O", text);
  Py_DECREF(text);
  if (result == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(result);
  }
}

namespace {

// Whether every byte is below 0x80; eight bytes at a time.
bool all_ascii(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace

PyRef make_str(std::string_view text) {
  // ASCII text (nearly every title, name and key) is copied straight into a new compact str; a
  // single character goes through the decoder, which hands out the interpreter's shared one.
  if (text.size() > 1 && all_ascii(text)) {
    PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
    if (s == nullptr) {
      PyErr_Clear();
      throw Panic("failed to create a Python string");
    }
    std::memcpy(PyUnicode_1BYTE_DATA(s), text.data(), text.size());
    return PyRef::steal(s);
  }
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) {
    PyErr_Clear();
    throw Panic("failed to create a Python string");
  }
  return PyRef::steal(s);
}

namespace {
ExceptionCell g_panic_cell;
}  // namespace

PyObject* panic_exception_type() {
  return g_panic_cell.get([] {
    return PyErr_NewExceptionWithDoc(
        "tovlex.PanicException",
        "A fatal internal error of the tovlex engine: a bug, never bad input.\n\n"
        "It derives from BaseException, so `except Exception` does not hide it.",
        PyExc_BaseException, nullptr);
  });
}

void set_panic(const char* text) noexcept {
  try {
    PyObject* cls = panic_exception_type();
    PyRef message = make_str((text != nullptr && *text != '\0') ? text : kGenericPanicText);
    PyErr_SetObject(cls, message.get());
  } catch (...) {
    // The report of a failure failed itself; nothing sound is left to do.
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
}

std::string type_name_of(PyObject* obj) {
  PyObject* name = PyType_GetName(Py_TYPE(obj));
  if (name == nullptr) {
    PyErr_Clear();
    return "?";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  std::string result = utf8 != nullptr ? std::string(utf8, static_cast<std::size_t>(size)) : "?";
  if (utf8 == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return result;
}

}  // namespace tovlex::py
