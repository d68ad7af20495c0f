// KnowledgeGraph: the chained methods that page a selection (sort, limit, offset) and those that
// hand it to Python as data (to_df, get_properties, relationships and its spelling connections,
// match_pattern). Registered with the chained methods' block.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "python/binding/args.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// A sequence (not a str) of node indices, refused with the parameter's name; None or absent
// gives none.
std::vector<std::uint32_t> data_index_list(PyObject* obj, const char* param);
std::optional<std::vector<std::uint32_t>> data_opt_index_list(PyObject* obj, const char* param);

PyRef kg_sort(PyObject* self, const FastArgs& call);
PyRef kg_limit(PyObject* self, const FastArgs& call);
PyRef kg_offset(PyObject* self, const FastArgs& call);
PyRef kg_to_df(PyObject* self, const FastArgs& call);
PyRef kg_get_properties(PyObject* self, const FastArgs& call);
PyRef kg_relationships(PyObject* self, const FastArgs& call);
PyRef kg_connections(PyObject* self, const FastArgs& call);
PyRef kg_match_pattern(PyObject* self, const FastArgs& call);

}  // namespace tovlex::py
