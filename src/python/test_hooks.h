// Private functions that exist for the package's own tests. They are set on the module without
// entering `__all__`.
#pragma once

#include <Python.h>

namespace tovlex::py {

void add_test_hooks(PyObject* module);

}  // namespace tovlex::py
