// The argument forms of the chained selection methods: condition dictionaries and sort
// specifications, read with the interpreter lock held. Every refusal is raised before the
// calling method builds a handle.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "engine/selection/filter_property_lint.h"
#include "engine/selection/selection_ops.h"
#include "engine/datatypes/filter_condition.h"

namespace tovlex::py {

// {property: value} or {property: {operator: operand, ...}} to a condition map. Non-str keys are
// TypeErrors; an empty operator dict, an unknown operator and malformed "in"/"between"/regex
// operands are ValueErrors; a pattern that does not compile is an ArgumentError.
ConditionMap parse_filter_dict(PyObject* dict);

// "name", ("name", bool), or a list of names, (name, bool) tuples and [name, bool] lists. With
// `ascending` given only a single name is accepted.
SortSpec parse_sort_spec(PyObject* spec, const bool* ascending);

// Each text as a UserWarning; the interpreter lock must be held. A fluent filter raises what
// unknown_filter_property_warnings found for the names it read once its result is built.
void warn_all(const std::vector<std::string>& texts);

}  // namespace tovlex::py
