// The node vector writes, searches and index methods of KnowledgeGraph (registered with the
// node embedding block).
#pragma once

#include <Python.h>

#include "engine/algorithms/vector/node_vector_search.h"
#include "engine/selection/selection.h"
#include "python/binding/args.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// The nodes a search or a selection read covers: the current level's nodes; none when a
// selection was made and matched nothing; every live node when no selection was ever made.
NodeCandidates selection_candidates(const DirGraph& g, const CurrentSelection& selection);

PyRef kg_set_node_embeddings(PyObject* self, const FastArgs& call);
PyRef kg_add_node_embeddings(PyObject* self, const FastArgs& call);
PyRef kg_remove_node_embeddings(PyObject* self, const FastArgs& call);
PyRef kg_node_vector_search(PyObject* self, const FastArgs& call);
PyRef kg_node_search_text(PyObject* self, const FastArgs& call);
PyRef kg_build_node_vector_index(PyObject* self, const FastArgs& call);
PyRef kg_drop_node_vector_index(PyObject* self, const FastArgs& call);
PyRef kg_refresh_node_vector_index(PyObject* self, const FastArgs& call);

}  // namespace tovlex::py
