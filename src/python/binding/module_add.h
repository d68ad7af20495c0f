// Adding names to a module: every name also goes into the module's `__all__`, in the order added.
#pragma once

#include <Python.h>

#include "python/binding/class_def.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// Appends `name` to `__all__` (creating the list when the module has none), then sets the
// attribute. A failing append is a Panic; a failing attribute set throws PyErrAlreadySet.
void module_add(PyObject* module, const char* name, PyObject* value);
// A built-in function bound to the module (its __module__ is the module's name), added under
// its own name.
void add_function(PyObject* module, PyMethodDef* def);
// The class's type object, added under the class name.
void add_class(PyObject* module, ClassDef& cls);

}  // namespace tovlex::py
