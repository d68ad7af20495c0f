// Node and edge records of the storage backends.
//
// A node record holds its id, title, primary type and its properties, either inline (a hash map
// keyed by property key, held behind a pointer) or as a row number in the column store of its
// type. A columnar record may leave its id and title Null while the store's id and title columns
// hold them; readers then take them from the store. An edge record holds its connection type and a short property list.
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

// Where a node's properties live: in a map of the record's own (inline) or as a row in its
// type's column store (columnar). One word, as a graph holds millions of records: a row is kept
// shifted up with the low bit set, a map behind a pointer that stays null while the map is empty,
// so a columnar record or one without properties carries no map at all. Copies copy the map.
class PropertyStorage {
 public:
  PropertyStorage() noexcept = default;
  PropertyStorage(InlineProps props) { take(std::move(props)); }
  PropertyStorage(ColumnarRow row) noexcept : word_(row_word(row)) {}
  PropertyStorage(const PropertyStorage& o)
      : word_(o.holds_map() ? reinterpret_cast<std::uintptr_t>(new InlineProps(*o.map()))
                            : o.word_) {}
  PropertyStorage(PropertyStorage&& o) noexcept : word_(std::exchange(o.word_, 0)) {}
  PropertyStorage& operator=(const PropertyStorage& o) {
    if (this != &o) *this = PropertyStorage(o);
    return *this;
  }
  PropertyStorage& operator=(PropertyStorage&& o) noexcept {
    if (this != &o) {
      reset();
      word_ = std::exchange(o.word_, 0);
    }
    return *this;
  }
  PropertyStorage& operator=(InlineProps props) {
    reset();
    take(std::move(props));
    return *this;
  }
  PropertyStorage& operator=(ColumnarRow row) noexcept {
    reset();
    word_ = row_word(row);
    return *this;
  }
  ~PropertyStorage() { reset(); }

  bool is_columnar() const noexcept { return (word_ & 1) != 0; }
  std::uint32_t row() const noexcept {
    return is_columnar() ? static_cast<std::uint32_t>(word_ >> 1) : 0;
  }
  // The map of an inline record (an empty one shared by every record without properties), or
  // nullptr for a columnar one.
  const InlineProps* inline_props() const noexcept {
    if (is_columnar()) return nullptr;
    return word_ == 0 ? &empty_map() : map();
  }
  // The same for writing: an inline record without properties gets a map of its own.
  InlineProps* inline_props() {
    if (is_columnar()) return nullptr;
    if (word_ == 0) word_ = reinterpret_cast<std::uintptr_t>(new InlineProps());
    return map();
  }

  friend bool operator==(const PropertyStorage& a, const PropertyStorage& b) {
    if (a.is_columnar() || b.is_columnar()) return a.word_ == b.word_;
    return *a.inline_props() == *b.inline_props();
  }

 private:
  static std::uintptr_t row_word(ColumnarRow row) noexcept {
    return (static_cast<std::uintptr_t>(row.row) << 1) | 1;
  }
  static const InlineProps& empty_map() noexcept {
    static const InlineProps empty;
    return empty;
  }
  bool holds_map() const noexcept { return word_ != 0 && !is_columnar(); }
  InlineProps* map() const noexcept { return reinterpret_cast<InlineProps*>(word_); }
  void take(InlineProps&& props) {
    word_ = props.empty() ? 0 : reinterpret_cast<std::uintptr_t>(new InlineProps(std::move(props)));
  }
  void reset() noexcept {
    if (holds_map()) delete map();
    word_ = 0;
  }

  std::uintptr_t word_ = 0;
};
static_assert(sizeof(PropertyStorage) == sizeof(void*));

struct NodeData {
  Value id;
  Value title;
  InternedKey node_type;
  PropertyStorage properties;

  NodeData() = default;
  NodeData(Value id_, Value title_, InternedKey type, PropertyStorage props)
      : id(std::move(id_)), title(std::move(title_)), node_type(type), properties(std::move(props)) {}

  static NodeData inline_node(Value id, Value title, InternedKey type, InlineProps props = {}) {
    return NodeData(std::move(id), std::move(title), type, std::move(props));
  }
  static NodeData columnar(InternedKey type, std::uint32_t row, Value id = Value::null(),
                           Value title = Value::null()) {
    return NodeData(std::move(id), std::move(title), type, ColumnarRow{row});
  }

  bool is_columnar() const noexcept { return properties.is_columnar(); }
  const InlineProps* inline_props() const noexcept { return properties.inline_props(); }
  InlineProps* inline_props() { return properties.inline_props(); }
  // The row of a columnar record.
  std::uint32_t row() const noexcept { return properties.row(); }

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
