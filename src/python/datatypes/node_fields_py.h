// A node's built-in title and id as Python objects, read where the graph keeps them.
//
// The rows of a whole-graph answer (components, degrees) read the title and id of every node. A
// node view hands both out as Values, which copies a title held in a column; these readers take
// the title's bytes in place and an integer id straight from its column, and fall back to the
// view's Values for anything else. The answers are those of NodeView::title_ref and id_ref.
#pragma once

#include <Python.h>

#include <string_view>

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

// Text that will become a str key, read ahead of making the str: the bytes (which must stay in
// place until the str is made) and, for text that make_str copies as ASCII, the hash the str will
// have. Finding the hash needs neither the interpreter nor a Python object, so it can be done while
// other work runs, and the dict the str goes into finds its hash already there.
struct KeyText {
  std::string_view text;
  Py_hash_t hash = -1;  // -1 when the str hashes itself on first use
};

KeyText key_text(std::string_view text);

// make_str(key.text), carrying the hash found by key_text.
PyRef key_text_to_str(const KeyText& key);

}  // namespace tovlex::py
