// KnowledgeGraph: lookups of code entities in a graph built from a code base (find, source,
// context), served by the engine's code entity lookup. Registered with the chained methods'
// block, next to toc.
#pragma once

#include <Python.h>

#include "python/binding/args.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

PyRef kg_find(PyObject* self, const FastArgs& call);
PyRef kg_source(PyObject* self, const FastArgs& call);
PyRef kg_context(PyObject* self, const FastArgs& call);

}  // namespace tovlex::py
