// RelationshipPropertyKeys: per relationship type, the property keys its relationships have been
// given. The storage that holds the relationships keeps it and adds to it on every write of a
// relationship's properties (a new relationship, a record handed out for writing, a bulk
// append, a load), so a lint can ask whether a name some statement reads may be held by a
// relationship of the type without reading the relationships.
//
// A key stays once written, also after the last relationship that held it lost it or was
// removed: the set answers "may a relationship of this type hold the key", never "does one hold
// it now". Such a leftover key only keeps a lint silent.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/node_record.h"

namespace tovlex {

class RelationshipPropertyKeys {
 public:
  using KeySet = absl::flat_hash_set<InternedKey, InternedKeyHash>;
  // (type, its keys ascending), ascending by type: the form a file keeps.
  using Listing = std::vector<std::pair<std::uint64_t, std::vector<std::uint64_t>>>;

  RelationshipPropertyKeys() = default;
  RelationshipPropertyKeys(const RelationshipPropertyKeys& o) : types_(o.types_) {}
  RelationshipPropertyKeys(RelationshipPropertyKeys&& o) noexcept : types_(std::move(o.types_)) {
    o.forget_last();
  }
  RelationshipPropertyKeys& operator=(const RelationshipPropertyKeys& o) {
    types_ = o.types_;
    forget_last();
    return *this;
  }
  RelationshipPropertyKeys& operator=(RelationshipPropertyKeys&& o) noexcept {
    types_ = std::move(o.types_);
    forget_last();
    o.forget_last();
    return *this;
  }

  // Notes a relationship of `type` holding `props`. A run of relationships of one type with the
  // same keys in the same order (a load, a bulk write) costs one comparison each.
  void note(InternedKey type, const EdgeProperties& props);
  // Every key of `other` joins this set.
  void merge(const RelationshipPropertyKeys& other);

  // The keys of `type`, or null when no relationship of the type was ever noted.
  const KeySet* of(InternedKey type) const;
  bool empty() const noexcept { return types_.empty(); }

  Listing listing() const;
  static RelationshipPropertyKeys from_listing(const Listing& listing);

 private:
  void forget_last() noexcept {
    last_set_ = nullptr;
    last_keys_.clear();
  }

  absl::flat_hash_map<InternedKey, KeySet, InternedKeyHash> types_;
  // The type and keys noted last: a repeat of them changes nothing. The pointer goes stale when
  // a type is added, so it is reset then.
  InternedKey last_type_;
  KeySet* last_set_ = nullptr;
  absl::InlinedVector<InternedKey, 4> last_keys_;
};

}  // namespace tovlex
