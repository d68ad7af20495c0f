#include "python/datatypes/py_in.h"

#include "python/datatypes/datetime_api.h"

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/datatypes/prop_map.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"
#include "python/datatypes/numpy_decode.h"
#include "python/datatypes/python_stack.h"

namespace tovlex::py {

namespace {

[[noreturn]] void throw_with_type(PyObject* exc_type, std::string_view message) {
  throw_error(exc_type, message);
}

std::string_view utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  // A lone surrogate has no UTF-8 form; the host's UnicodeEncodeError is raised as is rather
  // than storing something other than what the caller wrote.
  if (data == nullptr) throw_pending();
  return {data, static_cast<std::size_t>(size)};
}

bool type_name_is(PyObject* obj, const char* full_name) {
  return std::strcmp(Py_TYPE(obj)->tp_name, full_name) == 0;
}

// numpy's boolean scalar. It has no __index__ but a __float__, so the number rules would store
// it as 1.0; it is a boolean and is stored as one.
bool is_numpy_bool(PyObject* obj) {
  return type_name_is(obj, "numpy.bool") || type_name_is(obj, "numpy.bool_");
}

// The last component of the type's C name ("ndarray" for "numpy.ndarray").
const char* short_type_name(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr ? dot + 1 : name;
}

// pandas' missing-value markers (pd.NA, pd.NaT) mean "no value". NaT is a datetime subclass
// whose fields are meaningless, so it must be caught before the date-time rule.
bool is_pandas_missing(PyObject* obj) {
  const char* name = short_type_name(obj);
  if (std::strcmp(name, "NAType") != 0 && std::strcmp(name, "NaTType") != 0) return false;
  return type_module_in(Py_TYPE(obj), "pandas");
}

Timestamp naive_fields(PyObject* dt) {
  if (!PyDateTime_Check(dt)) {
    throw_type_error(
        fmt::format("'{}' object is not an instance of 'datetime'", type_name_of(dt)));
  }
  const int year = PyDateTime_GET_YEAR(dt);
  const int month = PyDateTime_GET_MONTH(dt);
  const int day = PyDateTime_GET_DAY(dt);
  std::optional<Date> date = Date::from_civil(year, static_cast<unsigned>(month),
                                              static_cast<unsigned>(day));
  if (!date) throw_value_error(fmt::format("invalid date {}-{}-{}", year, month, day));
  const auto seconds = static_cast<std::uint32_t>(PyDateTime_DATE_GET_HOUR(dt) * 3600 +
                                                  PyDateTime_DATE_GET_MINUTE(dt) * 60 +
                                                  PyDateTime_DATE_GET_SECOND(dt));
  const auto nanos = static_cast<std::uint32_t>(PyDateTime_DATE_GET_MICROSECOND(dt)) * 1000u;
  return Timestamp{*date, seconds, nanos};
}

Value numpy_to_value(PyObject* array, ContainerGuard& guard) {
  ContainerGuard::Scope scope(guard, array);
  if (std::optional<NumpyArrayValues> read = numpy_array_to_vec(array)) {
    if (guard.depth() + read->levels > kMaxContainerDepth) {
      throw_with_type(PyExc_RecursionError, kContainerDepthMessage);
    }
    return std::move(read->list);
  }
  // Arrays the direct reader does not handle go through Python objects; the array stays on the
  // guard, so its nested lists count one level deeper.
  PyRef list = checked(PyObject_CallMethod(array, "tolist", nullptr));
  return py_to_value(list.get(), guard);
}

std::optional<NumpyElementKind> numpy_dtype_info(PyObject* dtype) {
  auto one_char = [dtype](const char* attr) -> std::optional<char> {
    PyObject* raw = PyObject_GetAttrString(dtype, attr);
    if (raw == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    PyRef text = PyRef::steal(raw);
    const std::optional<std::string_view> data = str_utf8_or_none(text.get());
    if (!data || data->size() != 1) return std::nullopt;
    return data->front();
  };
  std::optional<char> byteorder = one_char("byteorder");
  if (!byteorder || (*byteorder != '|' && *byteorder != '=')) return std::nullopt;
  std::optional<char> kind = one_char("kind");
  if (!kind) return std::nullopt;
  PyObject* raw_size = PyObject_GetAttrString(dtype, "itemsize");
  if (raw_size == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef size_obj = PyRef::steal(raw_size);
  const unsigned long long itemsize = PyLong_AsUnsignedLongLong(size_obj.get());
  if (itemsize == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  switch (*kind) {
    case 'f':
      if (itemsize == 2) return NumpyElementKind::F16;
      if (itemsize == 4) return NumpyElementKind::F32;
      if (itemsize == 8) return NumpyElementKind::F64;
      break;
    case 'i':
      if (itemsize == 1) return NumpyElementKind::I8;
      if (itemsize == 2) return NumpyElementKind::I16;
      if (itemsize == 4) return NumpyElementKind::I32;
      if (itemsize == 8) return NumpyElementKind::I64;
      break;
    case 'u':
      if (itemsize == 1) return NumpyElementKind::U8;
      if (itemsize == 2) return NumpyElementKind::U16;
      if (itemsize == 4) return NumpyElementKind::U32;
      break;
    default: break;
  }
  return std::nullopt;
}

// A failure anywhere in the direct reader means "not read this way": clear it and decline.
std::optional<PyRef> attr_or_decline(PyObject* obj, const char* name) {
  PyObject* raw = PyObject_GetAttrString(obj, name);
  if (raw == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return PyRef::steal(raw);
}

}  // namespace

// ---- guard -----------------------------------------------------------------------------------

bool ContainerGuard::contains(PyObject* obj) const noexcept {
  for (PyObject* held : stack_) {
    if (held == obj) return true;
  }
  return false;
}

ContainerGuard::Scope::Scope(ContainerGuard& guard, PyObject* container) : guard_(guard) {
  // Identity first: a structure that holds itself is reported as such even when it is also deep.
  if (guard.contains(container)) throw_value_error(kRecursiveContainerMessage);
  if (guard.stack_.size() >= kMaxContainerDepth) {
    throw_with_type(PyExc_RecursionError, kContainerDepthMessage);
  }
  guard.stack_.push_back(container);
}

// ---- numpy -----------------------------------------------------------------------------------

bool is_numpy_ndarray(PyObject* obj) {
  return std::strcmp(short_type_name(obj), "ndarray") == 0 && type_module_in(Py_TYPE(obj), "numpy");
}

std::optional<NumpyArrayValues> numpy_array_to_vec(PyObject* array) {
  std::optional<PyRef> dtype = attr_or_decline(array, "dtype");
  if (!dtype) return std::nullopt;
  std::optional<NumpyElementKind> kind = numpy_dtype_info(dtype->get());
  if (!kind) return std::nullopt;

  std::optional<PyRef> shape = attr_or_decline(array, "shape");
  if (!shape || !PyTuple_Check(shape->get())) return std::nullopt;
  const Py_ssize_t ndim = PyTuple_GET_SIZE(shape->get());
  if (ndim != 1 && ndim != 2) return std::nullopt;
  std::size_t dims[2] = {0, 0};
  for (Py_ssize_t i = 0; i < ndim; ++i) {
    const unsigned long long d = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(shape->get(), i));
    if (d == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    dims[i] = static_cast<std::size_t>(d);
  }

  std::optional<NumpyBytes> bytes = numpy_tobytes(array);
  if (!bytes) return std::nullopt;
  const std::span<const std::byte> data = bytes->data;

  const std::size_t element_size = numpy_element_size(*kind);
  const NumpyValueDecoder decode = kNumpyValueDecoders[static_cast<std::size_t>(*kind)];
  if (ndim == 1) {
    return NumpyArrayValues{Value::list(numpy_elements_to_values(data, element_size, decode)), 1};
  }
  const std::size_t rows = dims[0];
  const std::size_t cols = dims[1];
  if (rows == 0) return NumpyArrayValues{Value::list(ValueList{}), 1};
  if (cols == 0) {
    std::vector<Value> empty_rows(rows, Value::list(ValueList{}));
    return NumpyArrayValues{Value::list(std::move(empty_rows)), 2};
  }
  return NumpyArrayValues{
      Value::list(ndarray_rows_to_values(data, element_size * cols, element_size, decode)), 2};
}

// ---- containers ------------------------------------------------------------------------------

Value py_list_to_values(PyObject* list, ContainerGuard& guard) {
  return with_python_stack([&] {
    ContainerGuard::Scope scope(guard, list);
    ValueList items;
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    // The length is read again for every item: the items' own conversion code may shrink the
    // list, and reading past its end would touch freed memory.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
      items.push_back(py_to_value(item.get(), guard));
    }
    return Value::list(std::move(items));
  });
}

Value py_tuple_to_values(PyObject* tuple, ContainerGuard& guard) {
  return with_python_stack([&] {
    ContainerGuard::Scope scope(guard, tuple);
    const Py_ssize_t size = PyTuple_GET_SIZE(tuple);
    ValueList items;
    items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      items.push_back(py_to_value(PyTuple_GET_ITEM(tuple, i), guard));
    }
    return Value::list(std::move(items));
  });
}

Value py_dict_to_map(PyObject* dict, ContainerGuard& guard) {
  return with_python_stack([&] {
    ContainerGuard::Scope scope(guard, dict);
    std::vector<PropEntry> entries;
    entries.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    Py_ssize_t pos = 0;
    PyObject* raw_key = nullptr;
    PyObject* raw_value = nullptr;
    while (PyDict_Next(dict, &pos, &raw_key, &raw_value)) {
      // Own both while converting: a value's conversion code may change the dict.
      PyRef key = PyRef::borrow(raw_key);
      PyRef value = PyRef::borrow(raw_value);
      if (!PyUnicode_Check(key.get())) {
        throw_type_error(
            fmt::format("'{}' object is not an instance of 'str'", type_name_of(key.get())));
      }
      std::string name(utf8_of(key.get()));
      entries.push_back(PropEntry{std::move(name), py_to_value(value.get(), guard)});
    }
    return Value::map(std::move(entries));
  });
}

// ---- date-times ------------------------------------------------------------------------------

Timestamp py_datetime_to_value(PyObject* obj) {
  ensure_datetime_api();
  PyObject* tzinfo = PyDateTime_DATE_GET_TZINFO(obj);
  if (tzinfo == Py_None) return naive_fields(obj);
  PyRef offset = checked(PyObject_CallMethod(obj, "utcoffset", nullptr));
  PyRef current = PyRef::borrow(obj);
  if (offset.get() != Py_None) {
    current = checked(PyObject_CallMethod(obj, "astimezone", "O", PyDateTime_TimeZone_UTC));
  }
  PyRef replace = checked(PyObject_GetAttrString(current.get(), "replace"));
  PyRef no_args = checked(PyTuple_New(0));
  PyRef kwargs = checked(PyDict_New());
  if (PyDict_SetItemString(kwargs.get(), "tzinfo", Py_None) < 0) throw_pending();
  PyRef naive = checked(PyObject_Call(replace.get(), no_args.get(), kwargs.get()));
  return naive_fields(naive.get());
}

// ---- dispatch --------------------------------------------------------------------------------

namespace {

Value py_to_value_by_protocol(PyObject* obj, ContainerGuard& guard) {
  ensure_datetime_api();
  if (is_numpy_ndarray(obj)) return numpy_to_value(obj, guard);
  if (is_numpy_bool(obj)) return Value::boolean(PyObject_IsTrue(obj) == 1);
  if (is_pandas_missing(obj)) return Value::null();

  // Integer protocol (__index__): ints that fit, int subclasses, numpy integer scalars.
  {
    const long long v = PyLong_AsLongLong(obj);
    if (v != -1 || !PyErr_Occurred()) return Value::int64(v);
    PyErr_Clear();
  }
  // Float protocol (__float__, else __index__): floats, numpy float scalars, decimals, and ints
  // beyond the 64-bit range.
  {
    const double v = PyFloat_AsDouble(obj);
    if (v != -1.0 || !PyErr_Occurred()) return Value::float64(v);
    if (PyLong_Check(obj) && PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      // Storing Null in place of a number the caller gave would lose data without a word.
      throw_error(PyExc_OverflowError,
                  "Python int is too large to convert: it fits neither a 64-bit integer nor a "
                  "64-bit float");
    }
    PyErr_Clear();
  }
  if (PyUnicode_Check(obj)) return Value::string(utf8_of(obj));
  if (PyDateTime_Check(obj)) return Value::timestamp(py_datetime_to_value(obj));
  if (PyDate_Check(obj)) {
    std::optional<Date> date = Date::from_civil(PyDateTime_GET_YEAR(obj),
                                                static_cast<unsigned>(PyDateTime_GET_MONTH(obj)),
                                                static_cast<unsigned>(PyDateTime_GET_DAY(obj)));
    if (date) return Value::date_time(*date);
  }
  if (PyDict_Check(obj)) return py_dict_to_map(obj, guard);
  if (PyList_Check(obj)) return py_list_to_values(obj, guard);
  if (PyTuple_Check(obj)) return py_tuple_to_values(obj, guard);
  // Silently storing Null for bytes, sets, time deltas and the like would lose the caller's
  // data; refuse with the type's name instead.
  throw_type_error(fmt::format(
      "Python object of type '{}' cannot be converted to a value (supported: None, bool, int, "
      "float, str, datetime.date, datetime.datetime, list, tuple, dict, numpy numbers and "
      "arrays)",
      type_name_of(obj)));
}

}  // namespace

Value py_to_value(PyObject* obj, ContainerGuard& guard) {
  // The common built-in types by exact type, before any protocol call or attribute lookup.
  PyTypeObject* type = Py_TYPE(obj);
  if (obj == Py_None) return Value::null();
  if (type == &PyFloat_Type) return Value::float64(PyFloat_AS_DOUBLE(obj));
  if (type == &PyLong_Type) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow == 0) {
      if (v != -1 || !PyErr_Occurred()) return Value::int64(v);
      PyErr_Clear();
    }
    // Beyond the 64-bit range: the float route decides.
    return py_to_value_by_protocol(obj, guard);
  }
  if (type == &PyList_Type) return py_list_to_values(obj, guard);
  if (type == &PyDict_Type) return py_dict_to_map(obj, guard);
  if (type == &PyBool_Type) return Value::boolean(obj == Py_True);
  // Exact str has neither number protocol, so skipping them changes no result; it only spares
  // the two refused protocol calls on the most common value type.
  if (type == &PyUnicode_Type) return Value::string(utf8_of(obj));
  return py_to_value_by_protocol(obj, guard);
}

Value py_to_value(PyObject* obj) {
  ContainerGuard guard;
  return py_to_value(obj, guard);
}

std::optional<std::string_view> str_utf8_or_none(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

bool type_module_in(PyTypeObject* type, std::string_view package) {
  PyObject* raw = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
  if (raw == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyRef module = PyRef::steal(raw);
  const std::optional<std::string_view> name = str_utf8_or_none(module.get());
  if (!name) return false;
  return *name == package || (name->starts_with(package) && name->size() > package.size() &&
                              (*name)[package.size()] == '.');
}

std::optional<NumpyElementKind> numpy_element_kind(PyObject* dtype) {
  return numpy_dtype_info(dtype);
}

std::optional<NumpyBytes> numpy_tobytes(PyObject* array) {
  PyObject* raw = PyObject_CallMethod(array, "tobytes", nullptr);
  if (raw == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef bytes = PyRef::steal(raw);
  if (!PyBytes_Check(bytes.get())) return std::nullopt;
  const std::span<const std::byte> data(
      reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(bytes.get())),
      static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return NumpyBytes{std::move(bytes), data};
}

}  // namespace tovlex::py
