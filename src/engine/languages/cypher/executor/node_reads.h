// What n.name means on a node.
//
// Every property read of a bound node (n.p in expressions, lazy result rows, keys(n), the fused
// paths that read a node column) comes down to one answer: the stored property when the node has
// one, else one of the names every node answers: `id`, `title`, its type under `type`, `label`
// and `node_type`, `name` as the title, the loader's source names of the id and title column, and
// the virtual spatial keys of its type's spatial configuration (a location point, a geometry,
// named points and named shapes). Unknown names read as Null.
//
// The readers take a NodeView, so they work the same on every storage backend. A view on a disk
// graph is valid only while the caller's pin guard (GraphBackend::pin_reads) lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/graph/storage/node_view.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// The value of `name` on the node, after the type's id and title aliases are mapped to "id" and
// "title". A node type key missing from the interner is a broken invariant (InternalError).
Value node_property_with_aliases(const NodeView& view, std::string_view name,
                                 const DirGraph& graph);

// node_property_with_aliases of one name on node after node: the name is resolved through a
// type's id and title aliases once per node type, not once per node. The graph and the name
// must outlive the reader.
class AliasedPropertyReader {
 public:
  AliasedPropertyReader(const DirGraph& graph, std::string_view name);
  Value read(const NodeView& view);

 private:
  struct Resolved {
    InternedKey type;
    std::string_view name;
    InternedKey key;
  };
  const DirGraph& graph_;
  std::string_view name_;
  InternedKey key_;
  bool aliased_;                   // whether the graph declares any alias
  std::vector<Resolved> by_type_;  // the types met so far, the latest last
};

// The value of an already alias-resolved `name` whose key is `key`: the built-in id and title
// first, then the stored property, then the type names, `name` as the title and the spatial keys.
// Stored properties are found without touching the interner.
Value node_builtin_property(const NodeView& view, std::string_view name, InternedKey key,
                            const DirGraph& graph);

// The id value of node `index`: from its record, or from its type's id column when the record
// keeps none. Null for an index that holds no node.
Value node_id_value(const GraphBackend& backend, std::uint32_t index);

// Node `index` as a value (labels, properties with the built-ins and aliases, index), or nothing
// for an index that holds no node. Holds the backend's read pin while it reads.
std::optional<NodeValue> node_value_for_index(const DirGraph& graph, std::uint32_t index);

// A property value read as a coordinate: a float as it is, an integer or unique id converted;
// anything else is no number.
std::optional<double> spatial_number(const Value& v) noexcept;

}  // namespace tovlex::cypher
