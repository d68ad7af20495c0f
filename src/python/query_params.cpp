#include "python/query_params.h"

#include "python/datatypes/datetime_api.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/datatypes/prop_map.h"
#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"
#include "python/datatypes/py_in.h"
#include "python/datatypes/python_stack.h"

namespace tovlex::py {

namespace {

constexpr const char* kDictChangedText = "dictionary changed size during iteration";

// The type's __name__, or nothing when it cannot be read.
std::optional<std::string> type_name(PyTypeObject* type) {
  PyObject* raw = PyType_GetName(type);
  if (raw == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef name = PyRef::steal(raw);
  const std::optional<std::string_view> text = str_utf8_or_none(name.get());
  if (!text) return std::nullopt;
  return std::string(*text);
}

// A new exception of `type` carrying `message`. Exception classes whose constructor wants more
// than a message (UnicodeEncodeError) are represented by their nearest base class that takes
// one, so the caller's `except` clauses for the bases still match.
PyRef exception_like(PyTypeObject* type, const std::string& message) {
  PyRef text = make_str(message);
  PyObject* mro = type->tp_mro;
  const Py_ssize_t n = mro != nullptr && PyTuple_Check(mro) ? PyTuple_GET_SIZE(mro) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* candidate = PyTuple_GET_ITEM(mro, i);
    if (!PyExceptionClass_Check(candidate)) continue;
    PyObject* raw = PyObject_CallOneArg(candidate, text.get());
    if (raw != nullptr && PyExceptionInstance_Check(raw)) return PyRef::steal(raw);
    Py_XDECREF(raw);
    PyErr_Clear();
  }
  return checked(PyObject_CallOneArg(PyExc_RuntimeError, text.get()));
}

// The number of dimensions of an array the direct reader took. The reader builds one list
// level per dimension except for a two-dimensional array without rows, which it gives as one
// empty list; only then is the shape asked again.
std::size_t array_dimensions(PyObject* array, const NumpyArrayValues& read) {
  if (read.levels != 1 || !read.list.as_list().empty()) return read.levels;
  PyObject* raw = PyObject_GetAttrString(array, "shape");
  if (raw == nullptr) {
    PyErr_Clear();
    return read.levels;
  }
  PyRef shape = PyRef::steal(raw);
  return PyTuple_Check(shape.get()) ? static_cast<std::size_t>(PyTuple_GET_SIZE(shape.get()))
                                    : read.levels;
}

// Restores the path text to its length at construction when a container level is done.
class PathSegment {
 public:
  PathSegment(std::string& path, Py_ssize_t position) : path_(path), size_(path.size()) {
    fmt::format_to(std::back_inserter(path_), "[{}]", position);
  }
  PathSegment(std::string& path, std::string_view key) : path_(path), size_(path.size()) {
    path_ += '.';
    path_ += key;
  }
  ~PathSegment() { path_.resize(size_); }
  PathSegment(const PathSegment&) = delete;
  PathSegment& operator=(const PathSegment&) = delete;

 private:
  std::string& path_;
  std::size_t size_;
};

// The conversion of one parameter: the container stack shared by all its levels and the path
// of the value being converted, so a failure is reported where it happens.
class ParamConverter {
 public:
  explicit ParamConverter(std::string_view name) : path_("$") { path_ += name; }

  Value convert(PyObject* obj) {
    // Plain Python values by exact type, before any attribute lookup.
    PyTypeObject* type = Py_TYPE(obj);
    if (obj == Py_None) return Value::null();
    if (type == &PyFloat_Type) return Value::float64(PyFloat_AS_DOUBLE(obj));
    if (type == &PyLong_Type) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
      if (overflow != 0) fail_out_of_range();
      if (v == -1 && PyErr_Occurred()) fail_pending();
      return Value::int64(v);
    }
    if (type == &PyList_Type) return list_value(obj);
    if (type == &PyDict_Type) return dict_value(obj);
    if (type == &PyBool_Type) return Value::boolean(obj == Py_True);
    return convert_other(obj, type);
  }

 private:
  Value convert_other(PyObject* obj, PyTypeObject* type) {
    const bool numpy = type_module_in(type, "numpy");
    std::optional<std::string> name;
    if (numpy) {
      name = type_name(type);
      const std::string_view n = name ? std::string_view(*name) : std::string_view();
      if (n == "ndarray") return array_value(obj);
      if (n == "bool" || n == "bool_") {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) fail_pending();
        return Value::boolean(truth != 0);
      }
      if (n.starts_with("int") || n.starts_with("uint")) return int_value(obj);
      if (n == "float16" || n == "float32" || n == "float64") return float_value(obj);
    }
    // bool is an int subclass but was taken above by its exact type.
    if (PyLong_Check(obj)) return int_value(obj);
    if (PyFloat_Check(obj)) return float_value(obj);
    if (PyUnicode_Check(obj)) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
      if (text == nullptr) fail_pending();  // a lone surrogate has no UTF-8 form
      return Value::string(std::string_view(text, static_cast<std::size_t>(size)));
    }
    ensure_datetime_api();
    if (PyDateTime_Check(obj)) {
      if (!numpy) name = type_name(type);
      // pandas' missing time is a datetime whose fields mean nothing.
      if (name && *name == "NaTType") return Value::null();
      try {
        return Value::timestamp(py_datetime_to_value(obj));
      } catch (const PyErrAlreadySet&) {
        fail_pending();
      }
    }
    if (PyDate_Check(obj)) {
      std::optional<Date> date = Date::from_civil(
          PyDateTime_GET_YEAR(obj), static_cast<unsigned>(PyDateTime_GET_MONTH(obj)),
          static_cast<unsigned>(PyDateTime_GET_DAY(obj)));
      if (!date) {
        PyErr_SetString(PyExc_ValueError, "date out of range");
        fail_pending();
      }
      return Value::date_time(*date);
    }
    if (PyDict_Check(obj)) return dict_value(obj);
    if (PyList_Check(obj)) return list_value(obj);
    if (PyTuple_Check(obj)) return tuple_value(obj);

    if (!numpy) name = type_name(type);
    std::string label = !name ? std::string("<unknown>") : numpy ? "numpy." + *name : *name;
    throw_error(PyExc_TypeError, fmt::format("Query parameter {} has unsupported Python type '{}'",
                                             path_, label));
  }

  // The host's signed 64-bit read (through __index__ for numpy integers).
  Value int_value(PyObject* obj) {
    const long long v = PyLong_AsLongLong(obj);
    if (v == -1 && PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        fail_out_of_range();
      }
      fail_pending();
    }
    return Value::int64(v);
  }

  Value float_value(PyObject* obj) {
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) fail_pending();
    return Value::float64(v);
  }

  Value list_value(PyObject* list) {
    return with_python_stack([&] {
      ContainerGuard::Scope scope(guard_, list);
      const Py_ssize_t start_size = PyList_GET_SIZE(list);
      ValueList items;
      items.reserve(static_cast<std::size_t>(start_size));
      // The length is read again for every element: an element's own conversion code may
      // shrink the list, and reading past its end would touch freed memory. Elements added
      // meanwhile are not read.
      for (Py_ssize_t i = 0; i < start_size && i < PyList_GET_SIZE(list); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
        PathSegment segment(path_, i);
        items.push_back(convert(item.get()));
      }
      return Value::list(std::move(items));
    });
  }

  Value tuple_value(PyObject* tuple) {
    return with_python_stack([&] {
      ContainerGuard::Scope scope(guard_, tuple);
      const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
      ValueList items;
      items.reserve(static_cast<std::size_t>(size));
      for (Py_ssize_t i = 0; i < size; ++i) {
        PathSegment segment(path_, i);
        items.push_back(convert(PyTuple_GET_ITEM(tuple, i)));
      }
      return Value::list(std::move(items));
    });
  }

  Value dict_value(PyObject* dict) {
    return with_python_stack([&] {
      ContainerGuard::Scope scope(guard_, dict);
      const Py_ssize_t start_size = PyDict_GET_SIZE(dict);
      std::vector<PropEntry> entries;
      entries.reserve(static_cast<std::size_t>(start_size));
      Py_ssize_t pos = 0;
      PyObject* raw_key = nullptr;
      PyObject* raw_value = nullptr;
      while (PyDict_Next(dict, &pos, &raw_key, &raw_value)) {
        // Own both while converting: a value's conversion code may change the dict.
        PyRef key = PyRef::borrow(raw_key);
        PyRef value = PyRef::borrow(raw_value);
        if (!PyUnicode_Check(key.get())) {
          PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'",
                       type_name_of(key.get()).c_str());
          fail_pending();
        }
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(key.get(), &size);
        if (text == nullptr) fail_pending();
        std::string name(text, static_cast<std::size_t>(size));
        {
          PathSegment segment(path_, name);
          Value converted = convert(value.get());
          entries.push_back(PropEntry{std::move(name), std::move(converted)});
        }
        if (PyDict_GET_SIZE(dict) != start_size) {
          PyErr_SetString(PyExc_RuntimeError, kDictChangedText);
          fail_pending();
        }
      }
      return Value::map(std::move(entries));
    });
  }

  Value array_value(PyObject* array) {
    ContainerGuard::Scope scope(guard_, array);
    if (std::optional<NumpyArrayValues> read = numpy_array_to_vec(array)) {
      // The array itself is already on the stack; each of its dimensions adds one more.
      if (guard_.depth() + array_dimensions(array, *read) > kMaxContainerDepth) {
        throw_error(PyExc_RecursionError, kContainerDepthMessage);
      }
      return std::move(read->list);
    }
    PyObject* raw = PyObject_CallMethod(array, "tolist", nullptr);
    if (raw == nullptr) fail_pending();
    PyRef list = PyRef::steal(raw);
    return convert(list.get());
  }

  [[noreturn]] void fail_out_of_range() {
    throw_error(PyExc_OverflowError,
                fmt::format("Query parameter {} is outside the signed 64-bit integer range",
                            path_));
  }

  // Re-raises the pending Python exception as its own type with the path in the message; the
  // original stays attached as the new one's context.
  [[noreturn]] void fail_pending() {
    PyRef original = fetch_pending_exception();
    if (!original) throw_pending();
    std::string detail;
    if (PyObject* raw = PyObject_Str(original.get())) {
      PyRef text = PyRef::steal(raw);
      Py_ssize_t size = 0;
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) {
        detail.assign(utf8, static_cast<std::size_t>(size));
      } else {
        PyErr_Clear();
        detail = type_name_of(original.get());
      }
    } else {
      PyErr_Clear();
      detail = type_name_of(original.get());
    }
    PyRef wrapped = exception_like(
        Py_TYPE(original.get()),
        fmt::format("Query parameter {} could not be converted: {}", path_, detail));
    PyException_SetContext(wrapped.get(), original.release());  // steals the reference
    restore_exception(std::move(wrapped));
    throw PyErrAlreadySet{};
  }

  ContainerGuard guard_;
  std::string path_;
};

[[noreturn]] void throw_dict_changed() {
  throw_error(PyExc_RuntimeError, kDictChangedText);
}

}  // namespace

Value query_param_to_value(std::string_view name, PyObject* value) {
  ParamConverter converter(name);
  return converter.convert(value);
}

ParamMap query_params_from_dict(PyObject* params) {
  ParamMap out;
  if (is_absent(params)) return out;
  if (!PyDict_Check(params)) throw_wrong_type(params, "dict", "params");
  const Py_ssize_t start_size = PyDict_GET_SIZE(params);
  out.reserve(static_cast<std::size_t>(start_size));
  Py_ssize_t pos = 0;
  PyObject* raw_key = nullptr;
  PyObject* raw_value = nullptr;
  while (PyDict_Next(params, &pos, &raw_key, &raw_value)) {
    PyRef key = PyRef::borrow(raw_key);
    PyRef value = PyRef::borrow(raw_value);
    std::string name = arg_str(key.get(), "params");
    Value converted = query_param_to_value(name, value.get());
    out.insert_or_assign(std::move(name), std::move(converted));
    // Converting a value may run code that changes the dict; its positions then mean nothing.
    if (PyDict_GET_SIZE(params) != start_size) throw_dict_changed();
  }
  return out;
}

ParamMap query_params_from_arg(PyObject* params) {
  if (!is_absent(params) && !PyDict_Check(params)) throw_wrong_type(params, "dict", "params");
  return query_params_from_dict(params);
}

}  // namespace tovlex::py
