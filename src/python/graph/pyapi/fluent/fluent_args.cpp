/*
 * Translates Python filter dicts and sort arguments into the engine's condition and sort types,
 * and issues collected warnings. A filter dict is walked entry by entry; a nested dict is read as
 * operators, which one dispatcher turns into conditions and which are then joined. Malformed input
 * is refused with an exception while parsing, so no partial result is returned. Since converting a
 * value can run Python code, items borrowed from containers are held by a PyRef during conversion.
 */
#include "python/graph/pyapi/fluent/fluent_args.h"

#include <fmt/format.h>

#include <string_view>

#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/errors.h"
#include "python/binding/py_ref.h"
#include "python/datatypes/py_in.h"

namespace tovlex::py {

namespace {

// Used only in the error text. The dispatch in operator_condition doesn't read it, so an operator
// added there has to be added here by hand.
constexpr const char* kSupportedOperators =
    "==, !=, >, >=, <, <=, in, between, is_null, is_not_null, contains, starts_with, ends_with, "
    "regex, =~, not_contains, not_starts_with, not_ends_with, not_in, not_regex";

using Kind = FilterCondition::Kind;

std::vector<Value> in_operand(PyObject* operand) {
  if (!PyList_Check(operand)) throw_value_error("'in' operator requires a list value");
  std::vector<Value> values;
  const Py_ssize_t n = PyList_GET_SIZE(operand);
  values.reserve(static_cast<std::size_t>(n));
  // The size is read again on each turn because converting an item can run Python code that
  // shortens the list; n serves only for the reservation.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operand); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(operand, i));
    values.push_back(py_to_value(item.get()));
  }
  return values;
}

std::string regex_operand(PyObject* operand, std::string_view op) {
  if (!PyUnicode_Check(operand)) throw_value_error(fmt::format("'{}' operator requires a string pattern", op));
  std::string pattern = arg_str(operand, "conditions");
  // The pattern is tested while the arguments are parsed, so a bad one is reported with its text
  // before any node is filtered.
  if (std::optional<std::string> error = user_regex_error(pattern))
    throw EngineError::invalid_argument(fmt::format("Invalid regex pattern '{}': {}", pattern, *error));
  return pattern;
}

FilterCondition operator_condition(std::string_view op, PyObject* operand) {
  if (op == "==") {
    // A list after == means any of its values: {"==": [1, 2]} gives the same condition as {"in":
    // [1, 2]}. The other comparison operators convert a list as one value.
    if (PyList_Check(operand)) return FilterCondition::in(in_operand(operand));
    return FilterCondition::compare(Kind::Equals, py_to_value(operand));
  }
  if (op == "!=") return FilterCondition::compare(Kind::NotEquals, py_to_value(operand));
  if (op == ">") return FilterCondition::compare(Kind::GreaterThan, py_to_value(operand));
  if (op == ">=") return FilterCondition::compare(Kind::GreaterThanEquals, py_to_value(operand));
  if (op == "<") return FilterCondition::compare(Kind::LessThan, py_to_value(operand));
  if (op == "<=") return FilterCondition::compare(Kind::LessThanEquals, py_to_value(operand));
  if (op == "in") return FilterCondition::in(in_operand(operand));
  if (op == "not_in") return FilterCondition::negate(FilterCondition::in(in_operand(operand)));
  if (op == "between") {
    if (!PyList_Check(operand))
      throw_value_error("'between' operator requires a list of [min, max] values");
    if (PyList_GET_SIZE(operand) != 2)
      throw_value_error("'between' operator requires a list of exactly 2 values [min, max]");
    // Both ends are held before either is converted, as converting the first could change the
    // list. The low end is converted in its own statement, which fixes the order; two conversions
    // inside one call's arguments could run in either order.
    PyRef low = PyRef::borrow(PyList_GET_ITEM(operand, 0));
    PyRef high = PyRef::borrow(PyList_GET_ITEM(operand, 1));
    Value lo = py_to_value(low.get());
    return FilterCondition::between(std::move(lo), py_to_value(high.get()));
  }
  if (op == "is_null") return FilterCondition::is_null();
  if (op == "is_not_null") return FilterCondition::is_not_null();
  // Each not_ form shares the Kind of its positive form and is wrapped in a negation, so
  // "not_contains" is the negation of Contains.
  struct TextOp {
    std::string_view name;
    Kind kind;
    bool negated;
  };
  static constexpr TextOp kTextOps[] = {
      {"contains", Kind::Contains, false},      {"starts_with", Kind::StartsWith, false},
      {"ends_with", Kind::EndsWith, false},     {"not_contains", Kind::Contains, true},
      {"not_starts_with", Kind::StartsWith, true}, {"not_ends_with", Kind::EndsWith, true},
  };
  for (const TextOp& t : kTextOps) {
    if (op != t.name) continue;
    FilterCondition c = FilterCondition::compare(t.kind, py_to_value(operand));
    return t.negated ? FilterCondition::negate(std::move(c)) : c;
  }
  if (op == "regex") return FilterCondition::regex(regex_operand(operand, op));
  // Makes the pattern cover the whole text. The group matters for alternatives: "a|b" becomes
  // "^(?:a|b)$", whereas "^a|b$" would also accept "ax". The user's pattern is checked before
  // wrapping, so an error quotes what they wrote.
  if (op == "=~") return FilterCondition::regex(fmt::format("^(?:{})$", regex_operand(operand, op)));
  if (op == "not_regex") return FilterCondition::negate(FilterCondition::regex(regex_operand(operand, op)));
  throw_value_error(fmt::format("Unsupported operator: {}. Supported: {}", op, kSupportedOperators));
}

// Several operators on one property must all hold: {">=": 18, "<": 65} gives two conditions joined
// by all. A single operator is returned without that wrapper, and an empty dict is refused because
// it states no condition.
FilterCondition operator_dict_condition(PyObject* dict) {
  if (PyDict_GET_SIZE(dict) == 0) throw_value_error("Empty operator dictionary");
  std::vector<FilterCondition> parts;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    PyRef k = PyRef::borrow(key);
    PyRef v = PyRef::borrow(value);
    std::string op = arg_str(k.get(), "conditions");
    parts.push_back(operator_condition(op, v.get()));
  }
  if (parts.size() == 1) return std::move(parts.front());
  return FilterCondition::all(std::move(parts));
}

// A (str, bool) tuple as one key; none for any other object.
std::optional<std::pair<std::string, bool>> name_flag_tuple(PyObject* obj) {
  if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 2) return std::nullopt;
  PyObject* name = PyTuple_GET_ITEM(obj, 0);
  PyObject* flag = PyTuple_GET_ITEM(obj, 1);
  // The flag must be a real bool. ("age", 1) gives none here, and each caller then goes on to its
  // other forms or its error.
  if (!PyUnicode_Check(name) || !PyBool_Check(flag)) return std::nullopt;
  return std::pair{arg_str(name, "sort"), flag == Py_True};
}

// Reads one element of a sort list: "age" sorts ascending, while ("age", False) and ["age", False]
// sort descending.
std::pair<std::string, bool> sort_spec_item(PyObject* item) {
  if (PyUnicode_Check(item)) return {arg_str(item, "sort"), true};
  if (std::optional<std::pair<std::string, bool>> key = name_flag_tuple(item)) return *key;
  if (PyList_Check(item)) {
    if (PyList_GET_SIZE(item) != 2) throw_value_error("List specification must have exactly 2 elements");
    PyRef name = PyRef::borrow(PyList_GET_ITEM(item, 0));
    PyRef flag = PyRef::borrow(PyList_GET_ITEM(item, 1));
    std::string n = arg_str(name.get(), "sort");
    return {std::move(n), arg_bool(flag.get(), "sort")};
  }
  throw_value_error("Invalid sort specification");
}

}  // namespace

ConditionMap parse_filter_dict(PyObject* dict) {
  ConditionMap out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // The dict's own references may go when a conversion runs Python code; hold them.
    PyRef k = PyRef::borrow(key);
    PyRef v = PyRef::borrow(value);
    std::string name = arg_str(k.get(), "conditions");
    // {"age": 30} tests for equality, while {"age": {">": 30}} is read as operators. A dict is
    // therefore never taken as a value to compare with.
    FilterCondition c = PyDict_Check(v.get()) ? operator_dict_condition(v.get())
                                              : FilterCondition::compare(Kind::Equals, py_to_value(v.get()));
    out.push_back({std::move(name), std::move(c)});
  }
  return out;
}

SortSpec parse_sort_spec(PyObject* spec, const bool* ascending) {
  // With an explicit direction the spec must be a single property name; a list or tuple fails in
  // arg_str.
  if (ascending != nullptr) return {{arg_str(spec, "sort"), *ascending}};
  if (PyUnicode_Check(spec)) return {{arg_str(spec, "sort"), true}};
  if (std::optional<std::pair<std::string, bool>> key = name_flag_tuple(spec)) return {*key};
  if (!PyList_Check(spec)) throw_wrong_type(spec, "list", "sort");
  if (PyList_GET_SIZE(spec) == 0) throw_value_error("Sort specification cannot be empty");
  SortSpec out;
  // A list at the top level is a list of keys, in order of priority. ["age", "name"] sorts by
  // both, and [["age", False]] by one, descending; ["age", False] is refused, because False on its
  // own isn't a key.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(spec); ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(spec, i));
    out.push_back(sort_spec_item(item.get()));
  }
  return out;
}

void warn_all(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    // A negative result means that the user's filter made the warning an exception. It is passed
    // on at once, and the texts after it aren't issued.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
  }
}

}  // namespace tovlex::py
