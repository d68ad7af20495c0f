// Small graphs for the graph-object tests: nodes with inline properties, the type index kept in
// step, and helpers that build equality, composite and range indexes from the stored values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::testing {

// The name stays plain text here; add_node interns it in the graph that receives the node.
struct PropSpec {
  std::string name;
  Value value;
};

// Adds a node and enters it in the type index. The id indexes are cleared because they would not
// know the new node. Equality, range and composite indexes are left alone, so build them after the
// last node or push the new number into them by hand.
inline std::uint32_t add_node(DirGraph& g, const std::string& type, Value id,
                              std::vector<PropSpec> props = {}, Value title = Value::null()) {
  const InternedKey type_key = g.interner.intern(type);
  InlineProps inline_props;
  for (auto& p : props) inline_props.emplace(g.interner.intern(p.name), std::move(p.value));
  const std::uint32_t n = g.backend.add_node(
      NodeData::inline_node(std::move(id), std::move(title), type_key, std::move(inline_props)));
  type_index_entry(g.type_indices, type).push_back(n);
  g.id_indices.clear();
  return n;
}

// Gives null for a vacant slot as well as for a missing property, so callers cannot tell the two
// apart.
inline Value prop_of(const DirGraph& g, std::uint32_t n, const std::string& name) {
  auto view = g.backend.node_view(n);
  if (!view) return Value::null();
  if (name == "id") return view->id();
  if (name == "title") return view->title();
  return view->property(InternedKey::from_name(name)).value_or(Value::null());
}

// An equality index over every node of `type` that has the property.
inline void build_property_index(DirGraph& g, const std::string& type, const std::string& prop) {
  // Nulls are left out unless the property is called null_ok. A type without nodes still gets an
  // index, an empty one.
  IndexLayer<Value> layer;
  if (auto nodes = g.nodes_of_type(type)) {
    nodes->for_each([&](std::uint32_t n) {
      Value v = prop_of(g, n, prop);
      if (!v.is_null() || prop == "null_ok") layer.entry_mut(v).push_back(n);
    });
  }
  g.property_indices[{type, prop}] = std::move(layer);
}

// Nulls enter the index only on request through with_nulls.
inline void build_range_index(DirGraph& g, const std::string& type, const std::string& prop,
                              bool with_nulls = false) {
  RangeIndexLayer layer;
  if (auto nodes = g.nodes_of_type(type)) {
    nodes->for_each([&](std::uint32_t n) {
      Value v = prop_of(g, n, prop);
      if (!v.is_null() || with_nulls) layer.entry_mut(v).push_back(n);
    });
  }
  g.range_indices[{type, prop}] = std::move(layer);
}

inline void build_composite_index(DirGraph& g, const std::string& type,
                                  std::vector<std::string> props) {
  // The sorted names form both the index's name and the order of the values: {"city", "age"}
  // becomes {"age", "city"} with keys such as (13, "Rome"). Nulls stay in the key, so each node of
  // the type is entered.
  std::sort(props.begin(), props.end());
  IndexLayer<CompositeKey> layer;
  if (auto nodes = g.nodes_of_type(type)) {
    nodes->for_each([&](std::uint32_t n) {
      CompositeKey key;
      for (const auto& p : props) key.push_back(prop_of(g, n, p));
      layer.entry_mut(key).push_back(n);
    });
  }
  g.composite_indices[{type, props}] = std::move(layer);
}

}  // namespace tovlex::testing
