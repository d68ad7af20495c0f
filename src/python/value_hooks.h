// Private functions through which the package's tests drive the value conversions directly,
// before any graph method carries values. They are set on the module without entering
// `__all__`.
#pragma once

#include <Python.h>

namespace tovlex::py {

void add_value_test_hooks(PyObject* module);

}  // namespace tovlex::py
