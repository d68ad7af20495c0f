// KnowledgeGraph: the methods that show or reset a selection as text (clear, selection,
// schema_text, explain, titles, to_str, show), the set algebra of two selections (union,
// intersection, difference, symmetric_difference) and the table of contents of a file in a
// code graph (toc). Registered with the chained methods' block.
#pragma once

#include <Python.h>

#include "python/binding/args.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

PyRef kg_clear(PyObject* self);
PyRef kg_selection(PyObject* self);
PyRef kg_schema_text(PyObject* self);
PyRef kg_explain(PyObject* self);
PyRef kg_titles(PyObject* self, const FastArgs& call);
PyRef kg_union(PyObject* self, const FastArgs& call);
PyRef kg_intersection(PyObject* self, const FastArgs& call);
PyRef kg_difference(PyObject* self, const FastArgs& call);
PyRef kg_symmetric_difference(PyObject* self, const FastArgs& call);
PyRef kg_to_str(PyObject* self, const FastArgs& call);
PyRef kg_show(PyObject* self, const FastArgs& call);
PyRef kg_toc(PyObject* self, const FastArgs& call);

}  // namespace tovlex::py
