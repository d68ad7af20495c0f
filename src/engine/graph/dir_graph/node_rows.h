// Node rows: the per-type property-key registry, the writable store a new row is pushed into,
// and the dense rebuild of every column store.
//
// Node properties of the memory and mapped backends live in one ColumnStore per node type. New
// stores are created from the keys ever registered for their type (in registration order), with
// the column kinds the type's metadata names, so that every store of a type starts with the same
// layout. A rebuild packs the rows of each type densely in node-index order, brings every column
// back onto the heap and re-derives the column kinds; vacuum and unspill run it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"
#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/column_store.h"
#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;
struct NodeView;

// Node type name -> the property keys registered for it, in registration order. Copy on write at
// both levels: the outer map is copied when a graph copy shares it, and a type's key set is
// copied when shared before a key is added. Stores created from a key set share it as their
// key map (and copy it on their own first new key).
class TypeKeyRegistry {
 public:
  using Map = absl::flat_hash_map<std::string, Arc<ColumnKeyMap>, SipStringHash, std::equal_to<>>;

  TypeKeyRegistry() : types_(make_arc<Map>()) {}

  // Makes sure every key is registered for the type. Copies nothing when all are known.
  void register_type_keys(std::string_view type, std::span<const InternedKey> keys);
  // The type's key set, or null.
  Arc<ColumnKeyMap> find(std::string_view type) const;
  bool empty() const noexcept { return types_->empty(); }
  std::size_t size() const noexcept { return types_->size(); }
  // Whether both hold the very same outer map (nothing was copied between them).
  bool shares_map_with(const TypeKeyRegistry& o) const noexcept {
    return Arc<Map>::ptr_eq(types_, o.types_);
  }
  const Map& map() const noexcept { return *types_; }

 private:
  Arc<Map> types_;
};

// The column kinds of a type's metadata entry (property name -> kind name), with the kind of a
// typed column in the type's live store (or its mapped part) where that differs; empty when
// absent.
ColumnKindMap column_kinds_of(const DirGraph& g, std::string_view type);

// A new empty store for the type: one column per registered key, typed by the metadata.
ColumnStore new_store_for_type(const DirGraph& g, const TypeKeyRegistry& registry,
                               std::string_view type);

// Appends the node's id, title and properties as a new row of `store` and returns the row; the
// values keep their kinds (ColumnStore::push_carried_row). Properties go in key order, so keys new to the store get their columns in the same order
// whatever order an inline map held them in. `scratch` is reused between calls.
std::uint32_t push_node_row(ColumnStore& store, const NodeView& view,
                            std::vector<KeyValue>& scratch);

// The type's store, registered and writable, ready for a row push: created empty when the type
// has none, brought onto the heap when its columns live in mapped files, and made exclusively
// owned. The same store is returned on every call until it is replaced.
ColumnStore& ensure_column_store_for_push(DirGraph& g, const TypeKeyRegistry& registry,
                                          std::string_view type);

// Before `value` is written to `property` of a node of `type` under a constraint that judges it:
// an integer is kept an integer. A float column would store it as the nearest float (another
// value to a uniqueness key and to a declared INTEGER type), so the type's recorded kind and
// its heap column turn Mixed first; a mapped column turns Mixed when the write brings it onto
// the heap. Anything else, and properties no constraint speaks for, keep the column's rules.
void keep_integer_for_constraint(DirGraph& g, std::string_view type, std::string_view property,
                                 const Value& value);

// Builds the registry anew: the metadata's property names of every type (sorted by name), then
// every further key found on the live nodes, in node-index order.
TypeKeyRegistry rebuild_type_key_registry(DirGraph& g);

// Rebuilds every column store of the types in the type index from the current nodes: one row per
// live node, in ascending node-index order, all columns on the heap, kinds from the metadata.
// An empty registry is rebuilt first.
void rebuild_column_stores(DirGraph& g, TypeKeyRegistry& registry);

}  // namespace tovlex
