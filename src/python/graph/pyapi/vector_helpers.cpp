/*
 * Turns Python arguments into the C++ values used for embeddings, with a fast path for numpy
 * arrays. numpy_vector_to_f32 first tries read_array_bytes, which returns nothing when it cannot
 * handle the object, and then falls back to extract_f32_list. A VectorReadCache passed from call
 * to call saves repeating the type and dtype checks.
 */
#include "python/graph/pyapi/vector_helpers.h"

#include <cstddef>
#include <span>

#include <fmt/format.h>

#include "python/binding/errors.h"
#include "python/binding/float_lists.h"
#include "python/binding/args.h"
#include "python/error_py.h"
#include "python/datatypes/py_in.h"
#include "python/results/result_frame.h"

namespace tovlex::py {

namespace {

// A failed attribute read only sends the vector down the sequence path.
PyRef attr_or_empty(PyObject* obj, const char* name) {
  // The pending exception must be cleared, or it would surface in a later, unrelated Python call.
  PyObject* raw = PyObject_GetAttrString(obj, name);
  if (raw == nullptr) PyErr_Clear();
  return PyRef::steal(raw);
}

std::optional<NumpyElementKind> cached_kind(PyObject* dtype, VectorReadCache& cache) {
  // Compared by identity. The cache owns a reference to the dtype, so its address cannot be reused
  // by another one.
  if (cache.kind && cache.dtype.get() == dtype) return *cache.kind;
  cache.dtype = PyRef::borrow(dtype);
  cache.kind = numpy_element_kind(dtype);
  return *cache.kind;
}

std::optional<std::vector<float>> read_array_bytes(PyObject* obj, VectorReadCache& cache) {
  if (Py_TYPE(obj) != cache.array_type) {
    if (!is_numpy_ndarray(obj)) return std::nullopt;
    cache.array_type = Py_TYPE(obj);
  }
  PyRef dtype = attr_or_empty(obj, "dtype");
  if (!dtype) return std::nullopt;
  const std::optional<NumpyElementKind> kind = cached_kind(dtype.get(), cache);
  if (!kind) return std::nullopt;
  PyRef ndim = attr_or_empty(obj, "ndim");
  if (!ndim) return std::nullopt;
  const unsigned long long dims = PyLong_AsUnsignedLongLong(ndim.get());
  if (dims == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Without this test a 2 by 3 array would be flattened into one vector of six floats.
  if (dims != 1) return std::nullopt;
  std::optional<NumpyBytes> bytes = numpy_tobytes(obj);
  if (!bytes) return std::nullopt;
  const std::span<const std::byte> data = bytes->data;
  const std::size_t size = numpy_element_size(*kind);
  const NumpyF32Decoder decode = kNumpyF32Decoders[static_cast<std::size_t>(*kind)];
  std::vector<float> out;
  out.reserve(data.size() / size);
  // Twelve bytes of four-byte elements are decoded at 0, 4 and 8; the bound keeps subspan inside
  // the data.
  for (std::size_t at = 0; at + size <= data.size(); at += size) {
    out.push_back(decode(data.subspan(at, size)));
  }
  return out;
}

}  // namespace

std::vector<float> numpy_vector_to_f32(PyObject* obj, VectorReadCache& cache) {
  if (std::optional<std::vector<float>> direct = read_array_bytes(obj, cache)) {
    return std::move(*direct);
  }
  return extract_f32_list(obj);
}

std::vector<float> query_vector_arg(PyObject* obj) {
  // Tested first, so a str gets this message and not one from the sequence read.
  if (PyUnicode_Check(obj)) {
    throw_type_error(fmt::format("argument 'query_vector': {}", kStrIsNotFloatSequence));
  }
  try {
    // A search reads a single vector, so the cache lasts just for this call.
    VectorReadCache cache;
    return numpy_vector_to_f32(obj, cache);
  } catch (const PyErrAlreadySet&) {
    throw_for_param("query_vector");
  }
}

PyRef build_dataframe(PyObject* rows) { return build_dataframe(rows, nullptr, nullptr, nullptr); }

// The slot order is fixed: the caller passes a pointer to the argument for m, with the other four
// directly after it.
VectorIndexOptions index_options_args(PyObject* const* argv) {
  VectorIndexOptions options;
  options.m = opt_u64(argv[0], "m");
  options.ef_construction = opt_u64(argv[1], "ef_construction");
  options.ef_search = opt_u64(argv[2], "ef_search");
  options.metric = opt_str(argv[3], "metric");
  options.auto_refresh_limit = opt_u64(argv[4], "auto_refresh_limit");
  return options;
}

RelationshipKeys relationship_keys_arg(PyObject* obj) {
  if (is_absent(obj)) return {};
  return arg_str_map(obj, "relationship_keys");
}

}  // namespace tovlex::py
