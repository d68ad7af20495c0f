// Engine Values out to Python objects.
//
// Every value that reaches Python (result cells, columns, scalars, selection ids, titles and
// properties) is built by value_to_py. Node, relationship and path values become plain dicts
// with fixed key orders; calendar dates become datetime.date objects (a year outside 1..9999,
// which datetime.date cannot hold, its "%Y-%m-%d" text); timestamps naive datetime.datetime
// objects. Nesting has no depth limit here: deep values are walked on a
// larger stack when this thread's runs low.
//
// Everything needs the interpreter lock and returns new references; failures are reported the
// binding's way (the Python error set, PyErrAlreadySet thrown).
#pragma once

#include <Python.h>

#include "engine/datatypes/value.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

inline constexpr const char* kLeapSecondWarning =
    "ignored leap-second, `datetime` does not support leap-seconds";

PyRef value_to_py(const Value& value);
// {"id", "labels", "properties"}
PyRef node_to_py(const NodeValue& node);
// {"id", "start", "end", "type", "properties"}; the incarnation is not shown.
PyRef relationship_to_py(const RelValue& rel);
// {"nodes", "relationships"}
PyRef path_to_py(const PathValue& path);
// A dict of a property map, names ascending.
PyRef prop_map_to_py(const PropMap& map);

}  // namespace tovlex::py
