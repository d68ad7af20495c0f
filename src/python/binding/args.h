// Argument extraction: one routine matches the arguments of a call against a function's fixed
// parameter list and reports every mismatch with the same TypeError texts, and a set of
// converters turns each argument into its native type, naming the parameter in a note
// ("while processing 'path'") when the conversion fails.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex::py {

struct KeywordOnlyParam {
  const char* name;
  bool required;
};

// The parameter list of one function or method: `positional` are the parameters before `*`
// (the first `positional_only` of them cannot be passed by keyword, the first
// `required_positional` have no default), `keyword_only` those after it.
struct FunctionDescription {
  const char* cls_name;  // null for a module function
  const char* func_name;
  std::span<const char* const> positional;
  std::size_t positional_only = 0;
  std::size_t required_positional = 0;
  std::span<const KeywordOnlyParam> keyword_only = {};

  std::size_t param_count() const noexcept { return positional.size() + keyword_only.size(); }
  // "KnowledgeGraph.save()", or "load()" for a module function.
  std::string full_name() const;
};

// The arguments of a fast call.
struct FastArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;  // tuple of str, or null
};

// Matches the arguments against `desc`. `out` has room for desc.param_count() entries and
// receives borrowed references in parameter order (positional, then keyword-only); an absent
// parameter gets null. Throws PyErrAlreadySet with a TypeError on a mismatch.
void extract_arguments(const FunctionDescription& desc, const FastArgs& call, PyObject** out);
// The same for a call made with an argument tuple and a keyword dict (a type's constructor).
void extract_arguments(const FunctionDescription& desc, PyObject* args, PyObject* kwargs,
                       PyObject** out);

// True when an optional parameter whose default is None was not given or was given as None.
inline bool is_absent(PyObject* obj) noexcept { return obj == nullptr || obj == Py_None; }

// The text for a str given where a sequence of str is expected.
inline constexpr const char* kStrIsNotSequence =
    "a str cannot be used where a sequence of str is expected";

// Sets the refusal "'{}' object is not an instance of '{}'" for `obj` and `expected`, notes the
// parameter and throws PyErrAlreadySet.
[[noreturn]] void throw_wrong_type(PyObject* obj, std::string_view expected, const char* param);
// Adds the note "while processing '{param}'" to the pending exception and rethrows it.
[[noreturn]] void throw_for_param(const char* param);

// Converters. Each refuses a wrong type with a TypeError and an out-of-range integer with an
// OverflowError, both noted with the parameter's name. Integers accept any object with
// __index__; booleans accept bool and numpy's bool scalar only.
std::string_view arg_str_view(PyObject* obj, const char* param);  // valid while obj lives
std::string arg_str(PyObject* obj, const char* param);
bool arg_bool(PyObject* obj, const char* param);
std::int64_t arg_i64(PyObject* obj, const char* param);
std::uint64_t arg_u64(PyObject* obj, const char* param);
std::uint32_t arg_u32(PyObject* obj, const char* param);
double arg_f64(PyObject* obj, const char* param);
// Any sequence of str; a bare str is refused with kStrIsNotSequence.
std::vector<std::string> arg_str_list(PyObject* obj, const char* param);
// A dict of str -> str, as an ordered map; anything else is refused for `param`.
std::map<std::string, std::string> arg_str_map(PyObject* obj, const char* param);
// A dict or a subclass of dict (borrowed).
PyObject* arg_dict(PyObject* obj, const char* param);

std::optional<std::string> opt_str(PyObject* obj, const char* param);
// A str, bytes or os.PathLike naming a file or directory, as os.fspath gives it (a str encoded
// back as os.fsencode does). One holding a NUL byte is refused as Python's own file functions
// refuse it (ValueError "embedded null byte"): the system would read a shorter name.
std::string arg_path(PyObject* obj, const char* param);
std::optional<std::string> opt_path(PyObject* obj, const char* param);
// A sequence of paths, each as arg_path takes it (a lone str or bytes is refused, as by
// arg_str_list).
std::vector<std::string> arg_path_list(PyObject* obj, const char* param);
std::optional<std::uint32_t> opt_u32(PyObject* obj, const char* param);
std::optional<std::uint64_t> opt_u64(PyObject* obj, const char* param);

}  // namespace tovlex::py
