// KnowledgeGraph: the methods that end a fluent chain by reading the current level (len, ids,
// indices, collect, collect_grouped). Registered with the chained methods' block.
#pragma once

#include <Python.h>

#include "python/binding/args.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

PyRef kg_len(PyObject* self);
Py_ssize_t kg_len_slot(PyObject* self);
PyRef kg_ids(PyObject* self);
PyRef kg_indices(PyObject* self);
PyRef kg_collect(PyObject* self, const FastArgs& call);
PyRef kg_collect_grouped(PyObject* self, const FastArgs& call);

}  // namespace tovlex::py
