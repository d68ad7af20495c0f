// Node and edge records of the storage backends.
//
// A node record holds its id, title, primary type and its properties, either inline (a hash map
// keyed by property key) or as a row number in the column store of its type. A columnar record
// may leave its id and title Null while the store's id and title columns hold them; readers then
// take them from the store. An edge record holds its connection type and a short property list.
#pragma once

#include <concepts>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/hash/hash.h>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/overflow_store.h"

namespace tovlex {

// Inline properties. absl::Hash is seeded per process, so the iteration order is unspecified and
// differs between runs: nothing may depend on it.
using InlineProps = absl::flat_hash_map<InternedKey, Value, absl::Hash<InternedKey>>;

// The row of a node in its type's column store.
struct ColumnarRow {
  std::uint32_t row = 0;
  friend bool operator==(const ColumnarRow&, const ColumnarRow&) = default;
};

// Map (inline) or Columnar (a row in the type's store), in that order.
using PropertyStorage = std::variant<InlineProps, ColumnarRow>;

struct NodeData {
  Value id;
  Value title;
  InternedKey node_type;
  PropertyStorage properties;

  NodeData() : properties(InlineProps{}) {}
  NodeData(Value id_, Value title_, InternedKey type, PropertyStorage props)
      : id(std::move(id_)), title(std::move(title_)), node_type(type), properties(std::move(props)) {}

  static NodeData inline_node(Value id, Value title, InternedKey type, InlineProps props = {}) {
    return NodeData(std::move(id), std::move(title), type, std::move(props));
  }
  static NodeData columnar(InternedKey type, std::uint32_t row, Value id = Value::null(),
                           Value title = Value::null()) {
    return NodeData(std::move(id), std::move(title), type, ColumnarRow{row});
  }

  bool is_columnar() const noexcept { return std::holds_alternative<ColumnarRow>(properties); }
  const InlineProps* inline_props() const noexcept { return std::get_if<InlineProps>(&properties); }
  InlineProps* inline_props() noexcept { return std::get_if<InlineProps>(&properties); }
  // The row of a columnar record.
  std::uint32_t row() const noexcept {
    auto* c = std::get_if<ColumnarRow>(&properties);
    return c ? c->row : 0;
  }

  friend bool operator==(const NodeData&, const NodeData&) = default;
};

// An edge's property list. Most relationships carry no property or one, so one pair is held in
// the record itself: loading millions of one-property relationships then allocates nothing per
// relationship.
using EdgeProperties = absl::InlinedVector<KeyValue, 1>;

struct EdgeData {
  InternedKey connection_type;
  EdgeProperties properties;

  EdgeData() = default;
  explicit EdgeData(InternedKey type, EdgeProperties props = {})
      : connection_type(type), properties(std::move(props)) {}
  // From a plain list; a braced list goes to the constructor above.
  template <class List>
    requires std::same_as<std::remove_cvref_t<List>, std::vector<KeyValue>>
  EdgeData(InternedKey type, List&& props)
      : connection_type(type),
        properties(std::make_move_iterator(props.begin()), std::make_move_iterator(props.end())) {}

  // The value stored under `key`, or nullptr.
  const Value* property(InternedKey key) const noexcept {
    for (const auto& [k, v] : properties)
      if (k == key) return &v;
    return nullptr;
  }

  friend bool operator==(const EdgeData&, const EdgeData&) = default;
};

}  // namespace tovlex
