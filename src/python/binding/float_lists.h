// Reading a vector of 32-bit floats from a Python sequence: the generic path shared by every
// method that takes a vector (embedding writes, query vectors, a model's embed() results).
#pragma once

#include <Python.h>

#include <vector>

namespace tovlex::py {

// The refusal of a str where a sequence of numbers is expected (a str is a sequence of str, so
// reading it item by item would give a confusing float() error on its first character).
inline constexpr const char* kStrIsNotFloatSequence =
    "a str cannot be used where a sequence of floats is expected";

// Any sequence that is not a str, read item by item through float() (Python floats, ints,
// numpy scalars) and narrowed to 32-bit floats. Raises the TypeError of a str or a
// non-sequence, or the error of the first item float() refuses (PyErrAlreadySet).
std::vector<float> extract_f32_list(PyObject* obj);

}  // namespace tovlex::py
