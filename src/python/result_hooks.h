// Private functions through which the package's tests drive the result table text, the
// conversion of query parameters and the query interrupt guard directly. They are set on the
// module without entering `__all__`.
#pragma once

#include <Python.h>

namespace tovlex::py {

void add_result_test_hooks(PyObject* module);

}  // namespace tovlex::py
