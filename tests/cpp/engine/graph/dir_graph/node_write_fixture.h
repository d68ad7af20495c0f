// Graphs built the way CREATE builds them: write_node, then the type index entry.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_write.h"

namespace tovlex::testing {

// Tests read results back through store and field, not through the value create returns.
struct WrittenGraph {
  DirGraph g;

  // The index entry follows the write, so a write that throws leaves none behind.
  std::uint32_t create(const std::string& type, Value id, NodeWriteProperties props = {},
                       Value title = Value::null()) {
    const std::uint32_t n = g.write_node(std::move(id), std::move(title), type, std::move(props));
    type_index_entry(g.type_indices, type).push_back(n);
    return n;
  }

  // Null when the type has no store. The pointer is borrowed from the graph's Arc and holds no
  // reference of its own.
  const ColumnStore* store(const std::string& type) const {
    const Arc<ColumnStore>* s = g.backend.column_store_for_type(InternedKey::from_name(type));
    return s ? s->get() : nullptr;
  }

  // A missing node and a missing property both read as null, so null alone does not prove the node
  // exists.
  Value field(std::uint32_t n, const std::string& name) const {
    auto view = g.backend.node_view(n);
    if (!view) return Value::null();
    if (name == "id") return view->id();
    if (name == "title") return view->title();
    return view->property(InternedKey::from_name(name)).value_or(Value::null());
  }
};

}  // namespace tovlex::testing
