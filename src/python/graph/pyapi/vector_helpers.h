// Reading vectors from Python for the methods that store or search embeddings.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "engine/algorithms/vector/embedding_file.h"
#include "engine/graph/embeddings/hnsw_store.h"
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

// The query_vector argument of a search: as above, with a str refused and failures naming the
// argument.
std::vector<float> query_vector_arg(PyObject* obj);

// The index build parameters m, ef_construction, ef_search, metric and auto_refresh_limit from
// five consecutive arguments (absent ones stay unset).
VectorIndexOptions index_options_args(PyObject* const* argv);

// The DataFrame that tovlex._pandas builds from a list of row dicts.
PyRef build_dataframe(PyObject* rows);

// relationship_keys: absent or None gives no keys, else a dict of relationship type -> the
// property that tells its relationships apart.
RelationshipKeys relationship_keys_arg(PyObject* obj);

}  // namespace tovlex::py
