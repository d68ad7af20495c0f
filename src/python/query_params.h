// The `params` dictionary of a Cypher call as the engine's parameter map.
//
// Every statement call of the Python API (KnowledgeGraph.cypher, Session.cypher and .execute,
// Transaction.cypher, FrozenGraph.cypher) fills its `$name` parameters from an optional dict.
// The conversion runs with the interpreter lock held, before the statement runs, and accepts
// exactly: None, bool, int (64-bit), float, str, datetime.datetime, datetime.date, list, tuple,
// dict with str keys, numpy booleans, integers, floats and arrays, and pandas' NaT. Whatever
// fails is reported with the path of the offending value ("$p[2].x"):
//
//   OverflowError   "Query parameter {path} is outside the signed 64-bit integer range"
//   TypeError       "Query parameter {path} has unsupported Python type '{label}'"
//   RecursionError  "Python value exceeds the 64-container conversion depth"
//   ValueError      "Recursive Python containers cannot be converted"
//   the raised type "Query parameter {path} could not be converted: {str(exception)}"
//
// Failures are raised the binding's way (the Python error set, PyErrAlreadySet thrown); the
// first one ends the call.
#pragma once

#include <Python.h>

#include <string_view>

#include "engine/datatypes/value.h"
#include "engine/param/json_params.h"

namespace tovlex::py {

// `params` is null, None or a dict (or a subclass of dict); other types are refused by
// query_params_from_arg. A key that is not a str raises the binding's type error unchanged.
ParamMap query_params_from_dict(PyObject* params);

// The `params` argument of a statement call: absent or None gives an empty map, a dict is
// converted, anything else is refused with the binding's type error naming `params`.
ParamMap query_params_from_arg(PyObject* params);

// One parameter's value; `name` starts the path of the failure messages.
Value query_param_to_value(std::string_view name, PyObject* value);

}  // namespace tovlex::py
