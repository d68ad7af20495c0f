/*
 * Call arguments pass through here in two steps: extract_arguments sorts them into one slot per
 * parameter, then an arg_ or opt_ converter turns a slot's object into a native value. The slots
 * hold borrowed references, so the caller's arguments must outlive their use. A failure is set as
 * a Python exception first and then thrown as C++, and the converters send theirs through
 * throw_for_param so that the message names the parameter. A null slot means "not given"; the opt_
 * converters accept it, while the arg_ ones expect a real object.
 */
#include "python/binding/args.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "python/binding/errors.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

std::string FunctionDescription::full_name() const {
  return cls_name != nullptr ? fmt::format("{}.{}()", cls_name, func_name)
                             : fmt::format("{}()", func_name);
}

namespace {

// 'a'  /  'a' and 'b'  /  'a', 'b', and 'c'
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ',';
      out += (i == names.size() - 1) ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// Text for use inside another error message. A failure to encode is cleared and shown as "?",
// since a leftover Python error would get in the way of the one about to be raised.
std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

[[noreturn]] void too_many_positional(const FunctionDescription& desc, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // With no defaults there is one valid count; otherwise the message gives a range. One required
  // parameter out of three and four arguments given reads "takes from 1 to 3 positional arguments
  // but 4 were given".
  if (desc.required_positional == desc.positional.size()) {
    throw_type_error(fmt::format("{} takes {} positional arguments but {} {} given",
                                 desc.full_name(), desc.positional.size(), given, verb));
  }
  throw_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                               desc.full_name(), desc.required_positional,
                               desc.positional.size(), given, verb));
}

// Builds, for two names and kind "positional", "f() missing 2 required positional arguments: 'a'
// and 'b'".
[[noreturn]] void missing(const FunctionDescription& desc, const char* kind,
                          const std::vector<std::string>& names) {
  throw_type_error(fmt::format("{} missing {} required {} {}: {}", desc.full_name(),
                               names.size(), kind, names.size() == 1 ? "argument" : "arguments",
                               quoted_list(names)));
}

bool name_is(PyObject* keyword, const char* name) {
  if (!PyUnicode_Check(keyword)) return false;
  // Keywords are ASCII identifiers in practice: their characters are compared in place.
  if (PyUnicode_IS_COMPACT_ASCII(keyword)) {
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(keyword));
    // The lengths are compared first, so memcmp never reads past the end of the shorter text.
    return std::strlen(name) == length && std::memcmp(PyUnicode_DATA(keyword), name, length) == 0;
  }
  return PyUnicode_CompareWithASCIIString(keyword, name) == 0;
}

}  // namespace

void extract_arguments(const FunctionDescription& desc, const FastArgs& call, PyObject** out) {
  const std::size_t n_pos = desc.positional.size();
  const std::size_t n_all = desc.param_count();
  // Null marks a slot as not given. The duplicate test and both missing tests below rely on it, so
  // the slots must be cleared before anything is stored.
  for (std::size_t i = 0; i < n_all; ++i) out[i] = nullptr;

  // This check must come before the copy: a surplus positional argument would otherwise land in a
  // keyword-only slot or beyond the end of `out`.
  if (call.nargs < 0 || static_cast<std::size_t>(call.nargs) > n_pos) {
    too_many_positional(desc, call.nargs);
  }
  for (Py_ssize_t i = 0; i < call.nargs; ++i) out[i] = call.args[i];

  std::vector<std::string> positional_only_as_keyword;
  if (call.kwnames != nullptr) {
    const Py_ssize_t n_kw = PyTuple_GET_SIZE(call.kwnames);
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
      PyObject* keyword = PyTuple_GET_ITEM(call.kwnames, k);
      // Keyword values follow the positional ones in the same array, in the order of kwnames. With
      // two positional arguments, the first keyword's value is args[2].
      PyObject* value = call.args[call.nargs + k];
      // n_all is one past the last slot and so stands for "no match yet". With positional a, b and
      // keyword-only c, n_all is 3 and the keyword c maps to slot 2 + 0 = 2.
      std::size_t slot = n_all;
      for (std::size_t j = 0; j < desc.keyword_only.size() && slot == n_all; ++j) {
        if (name_is(keyword, desc.keyword_only[j].name)) slot = n_pos + j;
      }
      bool positional_only = false;
      for (std::size_t j = 0; j < n_pos && slot == n_all; ++j) {
        if (name_is(keyword, desc.positional[j])) {
          if (j < desc.positional_only) {
            positional_only = true;
            break;
          }
          slot = j;
        }
      }
      // Collected instead of thrown at once, so that one error can list several such names. An
      // unknown or repeated keyword met later in the loop still throws first.
      if (positional_only) {
        positional_only_as_keyword.push_back(utf8_of(keyword));
        continue;
      }
      if (slot == n_all) {
        throw_type_error(fmt::format("{} got an unexpected keyword argument '{}'",
                                     desc.full_name(), utf8_of(keyword)));
      }
      // The slot may have been filled by position, as in f(1, a=2) where a is the first parameter.
      if (out[slot] != nullptr) {
        throw_type_error(fmt::format("{} got multiple values for argument '{}'",
                                     desc.full_name(), utf8_of(keyword)));
      }
      out[slot] = value;
    }
  }
  // Must run before the missing check: a required positional-only parameter passed by keyword has
  // left its slot null and would be reported as missing instead.
  if (!positional_only_as_keyword.empty()) {
    throw_type_error(
        fmt::format("{} got some positional-only arguments passed as keyword arguments: {}",
                    desc.full_name(), quoted_list(positional_only_as_keyword)));
  }

  std::vector<std::string> missing_names;
  for (std::size_t i = 0; i < desc.required_positional; ++i) {
    if (out[i] == nullptr) missing_names.emplace_back(desc.positional[i]);
  }
  if (!missing_names.empty()) missing(desc, "positional", missing_names);
  for (std::size_t j = 0; j < desc.keyword_only.size(); ++j) {
    if (desc.keyword_only[j].required && out[n_pos + j] == nullptr) {
      missing_names.emplace_back(desc.keyword_only[j].name);
    }
  }
  // Names found here are keyword-only ones, because a missing positional parameter has already
  // thrown and left the list empty otherwise.
  if (!missing_names.empty()) missing(desc, "keyword", missing_names);
}

// Rebuilds the fast-call layout, positional values and then keyword values with their names in a
// tuple, and passes it to the overload above. The temporary array and tuple may go away on return,
// since `out` receives the object pointers themselves, which `args` and `kwargs` keep alive.
void extract_arguments(const FunctionDescription& desc, PyObject* args, PyObject* kwargs,
                       PyObject** out) {
  std::vector<PyObject*> flat;
  const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
  PyRef kwnames;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = checked(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    Py_ssize_t pos = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyDict_Next lends the key while PyTuple_SET_ITEM takes over a reference, so one has to be
      // added for the tuple to own.
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);
      flat.push_back(value);
    }
  }
  extract_arguments(desc, FastArgs{flat.data(), nargs, kwnames.get()}, out);
}

void throw_for_param(const char* param) {
  // The exception is taken out of the thread's state while the note is attached, then put back
  // before the C++ throw that signals it. Callers must have set a Python error beforehand.
  PyRef exc = fetch_pending_exception();
  if (!exc) throw_pending();
  add_note(exc.get(), fmt::format("while processing '{}'", param));
  restore_exception(std::move(exc));
  throw PyErrAlreadySet{};
}

void throw_wrong_type(PyObject* obj, std::string_view expected, const char* param) {
  PyRef text = make_str(
      fmt::format("'{}' object is not an instance of '{}'", type_name_of(obj), expected));
  PyErr_SetObject(PyExc_TypeError, text.get());
  throw_for_param(param);
}

std::string_view arg_str_view(PyObject* obj, const char* param) {
  if (!PyUnicode_Check(obj)) throw_wrong_type(obj, "str", param);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) throw_for_param(param);  // a lone surrogate cannot be UTF-8
  // The view points at the UTF-8 form cached inside the str object, so nothing is copied. The
  // explicit size keeps any NUL characters in the text.
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::string arg_str(PyObject* obj, const char* param) {
  return std::string(arg_str_view(obj, param));
}

bool arg_bool(PyObject* obj, const char* param) {
  if (PyBool_Check(obj)) return obj == Py_True;
  // numpy's boolean scalar ("numpy.bool_", "numpy.bool" in numpy 2) is accepted by name, so
  // numpy need not be imported here.
  const char* tp_name = Py_TYPE(obj)->tp_name;
  if (std::strcmp(tp_name, "numpy.bool_") == 0 || std::strcmp(tp_name, "numpy.bool") == 0) {
    int truth = PyObject_IsTrue(obj);
    // Truth testing can itself fail, reported as -1, which would otherwise be read as true.
    if (truth < 0) throw_for_param(param);
    return truth != 0;
  }
  throw_wrong_type(obj, "bool", param);
}

namespace {

// Goes through __index__, so a float such as 1.0 is refused rather than truncated, while True
// passes as 1.
PyRef as_index(PyObject* obj, const char* param) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) throw_for_param(param);
  return PyRef::steal(index);
}

}  // namespace

std::int64_t arg_i64(PyObject* obj, const char* param) {
  PyRef index = as_index(obj, param);
  long long value = PyLong_AsLongLong(index.get());
  // -1 is both a valid result and the error marker; the pending exception tells them apart.
  if (value == -1 && PyErr_Occurred()) throw_for_param(param);
  return static_cast<std::int64_t>(value);
}

std::uint64_t arg_u64(PyObject* obj, const char* param) {
  PyRef index = as_index(obj, param);
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // The marker equals 2^64 - 1, which is also a valid argument. A negative int does not wrap
  // round: the conversion raises OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_for_param(param);
  return static_cast<std::uint64_t>(value);
}

std::uint32_t arg_u32(PyObject* obj, const char* param) {
  std::uint64_t value = arg_u64(obj, param);
  // arg_u64 has already refused negatives and anything above 64 bits, which leaves the upper half
  // to check: 4294967295 passes, 4294967296 is refused.
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "int too big to convert");
    throw_for_param(param);
  }
  return static_cast<std::uint32_t>(value);
}

double arg_f64(PyObject* obj, const char* param) {
  // Also takes an int or an object with __float__; NaN and infinities pass through unchanged.
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) throw_for_param(param);
  return value;
}

std::map<std::string, std::string> arg_str_map(PyObject* obj, const char* param) {
  PyObject* dict = arg_dict(obj, param);
  std::map<std::string, std::string> out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) out[arg_str(key, param)] = arg_str(value, param);
  return out;
}

namespace {

// The items of a sequence argument (not a text itself), each read by `item_of`.
template <class ItemOf>
std::vector<std::string> string_items(PyObject* obj, const char* param, bool refuse_bytes, ItemOf item_of) {
  // A str is itself a sequence of one-character strs, so without this test "ab" would be accepted
  // as the two items "a" and "b".
  if (PyUnicode_Check(obj) || (refuse_bytes && PyBytes_Check(obj))) {
    PyErr_SetString(PyExc_TypeError, kStrIsNotSequence);
    throw_for_param(param);
  }
  // Sets, generators and dicts fail this test, as they cannot be read by position.
  if (!PySequence_Check(obj)) throw_wrong_type(obj, "Sequence", param);
  Py_ssize_t size = PySequence_Size(obj);
  if (size < 0) throw_for_param(param);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(size));
  // The size was read once, and reading an item may run Python code that changes the sequence. If
  // it shrinks, PySequence_GetItem fails and the error is reported; items added later are not
  // read.
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* raw = PySequence_GetItem(obj, i);
    if (raw == nullptr) throw_for_param(param);
    // Owning the item keeps it alive during the conversion even if the sequence drops it
    // meanwhile.
    PyRef item = PyRef::steal(raw);
    out.push_back(item_of(item.get(), param));
  }
  return out;
}

}  // namespace

std::vector<std::string> arg_str_list(PyObject* obj, const char* param) {
  return string_items(obj, param, false, [](PyObject* item, const char* p) { return arg_str(item, p); });
}

std::vector<std::string> arg_path_list(PyObject* obj, const char* param) {
  return string_items(obj, param, true, [](PyObject* item, const char* p) { return arg_path(item, p); });
}

PyObject* arg_dict(PyObject* obj, const char* param) {
  if (!PyDict_Check(obj)) throw_wrong_type(obj, "dict", param);
  return obj;
}

// Null and None both give nullopt, whereas an empty str gives a present, empty string.
std::optional<std::string> opt_str(PyObject* obj, const char* param) {
  if (is_absent(obj)) return std::nullopt;
  return arg_str(obj, param);
}

std::string arg_path(PyObject* obj, const char* param) {
  // str, bytes or any os.PathLike, as Python's own file functions take them.
  PyRef fs = PyRef::steal(PyOS_FSPath(obj));
  if (!fs) throw_for_param(param);
  // A str path is the file system's own name as os.fsdecode gives it: encoded back the same way,
  // a name that is not UTF-8 (held as surrogate escapes) reaches the same file.
  if (PyUnicode_Check(fs.get())) {
    fs = PyRef::steal(PyUnicode_EncodeFSDefault(fs.get()));
    if (!fs) throw_for_param(param);
  }
  // Copied by size, not up to the first NUL, so that the search below can find an embedded one.
  std::string path(PyBytes_AS_STRING(fs.get()),
                   static_cast<std::size_t>(PyBytes_GET_SIZE(fs.get())));
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    throw_for_param(param);
  }
  return path;
}

std::optional<std::string> opt_path(PyObject* obj, const char* param) {
  if (is_absent(obj)) return std::nullopt;
  return arg_path(obj, param);
}

std::optional<std::uint32_t> opt_u32(PyObject* obj, const char* param) {
  if (is_absent(obj)) return std::nullopt;
  return arg_u32(obj, param);
}

std::optional<std::uint64_t> opt_u64(PyObject* obj, const char* param) {
  if (is_absent(obj)) return std::nullopt;
  return arg_u64(obj, param);
}

}  // namespace tovlex::py
