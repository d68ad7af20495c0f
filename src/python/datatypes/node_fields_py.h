// A node's built-in title and id as Python objects, read where the graph keeps them.
//
// The rows of a whole-graph answer (components, degrees) read the title and id of every node. A
// node view hands both out as Values, which copies a title held in a column; these readers take
// the title's bytes in place and an integer id straight from its column, and fall back to the
// view's Values for anything else. The answers are those of NodeView::title_ref and id_ref.
#pragma once

#include <Python.h>

#include "engine/graph/storage/node_view.h"
#include "engine/graph/storage/typed_column.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// The node's title text without a copy: the record's own title unless it is Null and the view has
// a store; then the store's heap title column, else its mapped title. NotString for a title of
// another kind (read it through view.title_ref()), Null when the node has none.
StrCell node_title_cell(const NodeView& view);

// The node's id as value_to_py(view.id_ref()) gives it.
PyRef node_id_to_py(const NodeView& view);

}  // namespace tovlex::py
