// KnowledgeGraph.add_nodes and KnowledgeGraph.add_relationships: loading a pandas frame (or, for
// relationships, the rows of a read-only Cypher query) into the handle's graph.
//
// Both follow one frame: read the arguments, hold the handle exclusively, check and convert the
// input with the interpreter lock held and before anything is written, make the graph writable,
// run the engine's upsert with the lock released, then finish with the lock held and return the
// report dict.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "python/binding/args.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

PyRef kg_add_nodes(PyObject* self, const FastArgs& call);
PyRef kg_add_relationships(PyObject* self, const FastArgs& call);
PyRef kg_replace_relationships(PyObject* self, const FastArgs& call);
PyRef kg_add_connections(PyObject* self, const FastArgs& call);
PyRef kg_replace_connections(PyObject* self, const FastArgs& call);

// The bulk loaders: a list of specification dicts, one frame and one type each.
PyRef kg_add_nodes_bulk(PyObject* self, const FastArgs& call);
PyRef kg_add_relationships_bulk(PyObject* self, const FastArgs& call);
PyRef kg_add_relationships_from_source(PyObject* self, const FastArgs& call);
PyRef kg_add_connections_bulk(PyObject* self, const FastArgs& call);
PyRef kg_add_connections_from_source(PyObject* self, const FastArgs& call);

struct KnowledgeGraphHandle;
// The routine of the four relationship spellings: `connections` is already checked to be a
// list. With `from_source`, a specification loads only when both its endpoint types were in
// the graph when the call started. Returns the dict of per-type created counts.
PyRef load_relationship_specs(KnowledgeGraphHandle& handle, PyObject* connections,
                              bool from_source, const std::optional<std::string>& git_sha,
                              const std::optional<std::string>& modified_by);

}  // namespace tovlex::py
