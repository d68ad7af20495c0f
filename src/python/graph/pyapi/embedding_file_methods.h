// The store-level embedding methods of KnowledgeGraph: the export file, importing it, copying
// the stores of another graph, and the diagnostics of which text properties are embedded.
#pragma once

#include <Python.h>

#include "python/binding/entry.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

PyRef kg_export_embeddings(PyObject* self, const FastArgs& call);
PyRef kg_import_embeddings(PyObject* self, const FastArgs& call);
PyRef kg_copy_embeddings_from(PyObject* self, const FastArgs& call);
PyRef kg_embedding_diagnostics(PyObject* self, const FastArgs& call);

}  // namespace tovlex::py
