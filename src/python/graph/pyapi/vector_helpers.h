// Reading vectors from Python for the methods that store or search embeddings.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "python/binding/py_ref.h"
#include "python/datatypes/numpy_decode.h"

namespace tovlex::py {

// What one call has learnt about the arrays it reads: most calls pass many arrays of one type
// and dtype, so the type test and the dtype classification run once.
struct VectorReadCache {
  PyTypeObject* array_type = nullptr;
  PyRef dtype;
  // Set once `dtype` is classified; nothing inside means "not a kind read from bytes".
  std::optional<std::optional<NumpyElementKind>> kind;
};

// One vector of 32-bit floats: a one-dimensional numeric numpy array is decoded from its bytes;
// anything else (and any array the byte reader declines) is read as a sequence of floats.
// Raises the error of that sequence read (PyErrAlreadySet).
std::vector<float> numpy_vector_to_f32(PyObject* obj, VectorReadCache& cache);

}  // namespace tovlex::py
