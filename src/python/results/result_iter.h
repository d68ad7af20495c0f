// ResultIter: walks a ResultView row by row, turning one row into a dict per __next__ call.
//
// The iterator holds a strong reference to its view and a position. The row count is read anew
// at every step; a failed step raises and leaves the position where it was, and once the end is
// reached every later step ends the iteration again. A step that starts while another runs on
// the same iterator is refused with the binding's already-borrowed error.
#pragma once

#include <Python.h>

#include <cstdint>

#include "python/binding/py_ref.h"

namespace tovlex::py {

struct ResultIter {
  PyRef view;  // a ResultView
  std::uint64_t position = 0;
};

// A new ResultIter at position 0 over `view` (a ResultView object).
PyRef make_result_iter(PyObject* view);

}  // namespace tovlex::py
