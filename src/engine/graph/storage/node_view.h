// NodeView: one node resolved to its record and, for a columnar node, its type's column store.
//
// Every reader of node fields goes through a view: property access in queries, RETURN n, the
// fluent selection engine, change capture, exporters and the binding. A view borrows; it stays
// valid while the backend it came from is not changed (for disk graphs, while the reader's pin
// guard lives).
//
// The built-in id and title: the record's own value, unless it is Null and the view has a store;
// then the store's id is read mapped part first, heap id column second, and the title heap title
// column first, mapped part second. A store read that gives nothing falls back to the record's
// (Null) value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/node_record.h"

namespace tovlex {

struct NamedValue {
  std::string name;
  Value value;
  friend bool operator==(const NamedValue&, const NamedValue&) = default;
};

// "id", "type", "title", "git_sha", "updated_at", "modified_by": never listed among a node's
// named properties.
bool is_reserved_property_name(std::string_view name) noexcept;

// The key of "title". The title is the built-in one alone; a cell stored under this key (files
// written before titles stopped being copied into the properties) is never read as a property.
inline constexpr InternedKey kTitlePropertyKey = InternedKey::from_name("title");

// One node copied out of the graph: it outlives the graph borrow it came from.
struct OwnedNode {
  std::string node_type;
  Value id;
  Value title;
  absl::flat_hash_map<std::string, Value> properties;
  friend bool operator==(const OwnedNode&, const OwnedNode&) = default;
};

struct NodeView {
  const NodeData* record = nullptr;
  const ColumnStore* store = nullptr;  // present exactly for a columnar record whose type has one
  std::uint32_t row = 0;

  // The id and title by the rules above: Owned when read from the store, else Borrowed.
  ValueRef id_ref() const;
  ValueRef title_ref() const;
  Value id() const { return id_ref().to_value(); }
  Value title() const { return title_ref().to_value(); }

  // A stored property only (the key of "id" is an ordinary key here); a clone, or none.
  std::optional<Value> property(InternedKey key) const;
  ValueRef property_ref(InternedKey key) const;

  // "id" and "title" are the built-ins; anything else is a property.
  ValueRef property_by_name(std::string_view name) const;
  // As property_by_name, then the aliases when no property holds the name: "node_type", "label"
  // and "type" give the type name passed in, "name" the title.
  ValueRef get_field(std::string_view type_name, std::string_view field, InternedKey key) const;

  // All properties: the row's cells (typed first in key order, then unshadowed mapped or
  // overflow cells) or the inline map's entries (unspecified order). None for a columnar record
  // whose type has no column store yet.
  std::vector<KeyValue> properties() const;
  // The same into `out` (cleared first), for a loop that reuses one list.
  void properties(std::vector<KeyValue>& out) const;
  // The pairs whose key the interner resolves, in properties() order; others are dropped.
  std::vector<NamedValue> named_properties(const StringInterner& interner) const;
  absl::flat_hash_map<std::string, Value> properties_map(const StringInterner& interner) const;
  // The node's type name, id and title (by the rules above) and properties_map(). A type key
  // the interner does not hold is a broken invariant.
  OwnedNode to_owned_node(const StringInterner& interner) const;
  // Adds the non-reserved names of the node's keys; true when a key did not resolve (or the
  // interner is empty, which stops the walk at once).
  bool collect_property_names(std::set<std::string, std::less<>>& names,
                              const StringInterner& interner) const;
};

// The property reader behind RETURN n: `property_storage_get` of the query engine.
std::optional<Value> property_storage_get(const NodeView& v, InternedKey key);

// Decimal text as a float: optional sign, digits with optional point and exponent, or
// inf/infinity/nan in any case. None unless the whole text parses.
std::optional<double> parse_float_text(std::string_view s);

// The numeric reading of one property: integers and floats as floats, numeric text parsed,
// anything else none.
std::optional<double> numeric_property_value(const NodeView& v, InternedKey key);

// numeric_property_value of one key over many nodes: the key's column slot is looked up once per
// column store instead of once per node.
class NumericPropertyReader {
 public:
  explicit NumericPropertyReader(InternedKey key) : key_(key) {}
  std::optional<double> read(const NodeView& v);

 private:
  InternedKey key_;
  const ColumnStore* store_ = nullptr;
  std::optional<std::uint16_t> slot_;
};

// What materialize_node_value needs from the graph object.
struct NodeValueContext {
  const StringInterner* interner = nullptr;
  // Node type name -> alias field name of the id / title.
  const absl::flat_hash_map<std::string, std::string>* id_field_aliases = nullptr;
  const absl::flat_hash_map<std::string, std::string>* title_field_aliases = nullptr;
  // The declared property names of a node type (its metadata), in the metadata's order; none
  // when the type declares none.
  std::function<std::optional<std::vector<std::string>>(std::string_view)> declared_properties;
  // The spatial field names of a node type ("location", "geometry", point and shape keys).
  std::function<std::vector<std::string>(std::string_view)> spatial_fields;
  // The label keys of a node: the primary type key first, then secondary labels.
  std::function<std::vector<InternedKey>(std::uint32_t)> node_labels;
};

// A field by name with the type's id/title aliases mapped to "id"/"title".
Value node_field_value(const NodeView& v, std::string_view field, const NodeValueContext& ctx);

// The NodeValue of RETURN n and the exporters.
NodeValue materialize_node_value(std::uint32_t index, const NodeView& v,
                                 const NodeValueContext& ctx);

}  // namespace tovlex
