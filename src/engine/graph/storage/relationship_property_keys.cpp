/*
 * Gathers, per type, the union of property keys seen in writes, and converts that union to a
 * sorted listing and back. note and merge only add to types_, while of and listing read it. note
 * also remembers its last type and key order, so an exact repeat returns before any hashing.
 */
#include "engine/graph/storage/relationship_property_keys.h"

#include <algorithm>

namespace tovlex {

void RelationshipPropertyKeys::note(InternedKey type, const EdgeProperties& props) {
  if (last_set_ != nullptr && type == last_type_ && props.size() == last_keys_.size()) {
    // Keys are compared by position: the same keys in another order take the slow path, which adds
    // nothing but replaces the remembered order.
    bool same = true;
    for (std::size_t k = 0; k < props.size() && same; ++k) same = props[k].first == last_keys_[k];
    if (same) return;
  }
  auto it = types_.find(type);
  // Even empty props create the type's entry, so of then returns an empty set instead of null.
  if (it == types_.end()) it = types_.try_emplace(type).first;
  KeySet& set = it->second;
  for (const auto& [key, value] : props) set.insert(key);
  last_type_ = type;
  last_set_ = &set;
  last_keys_.clear();
  for (const auto& [key, value] : props) last_keys_.push_back(key);
}

void RelationshipPropertyKeys::merge(const RelationshipPropertyKeys& other) {
  forget_last();
  for (const auto& [type, keys] : other.types_) types_[type].insert(keys.begin(), keys.end());
}

const RelationshipPropertyKeys::KeySet* RelationshipPropertyKeys::of(InternedKey type) const {
  auto it = types_.find(type);
  return it == types_.end() ? nullptr : &it->second;
}

RelationshipPropertyKeys::Listing RelationshipPropertyKeys::listing() const {
  Listing out;
  out.reserve(types_.size());
  for (const auto& [type, keys] : types_) {
    std::vector<std::uint64_t> sorted;
    sorted.reserve(keys.size());
    for (InternedKey k : keys) sorted.push_back(k.as_u64());
    std::sort(sorted.begin(), sorted.end());
    out.emplace_back(type.as_u64(), std::move(sorted));
  }
  // Hash iteration order is arbitrary; sorting both levels gives equal contents equal listings.
  std::sort(out.begin(), out.end());
  return out;
}

RelationshipPropertyKeys RelationshipPropertyKeys::from_listing(const Listing& listing) {
  RelationshipPropertyKeys out;
  for (const auto& [type, keys] : listing) {
    KeySet& set = out.types_[InternedKey(type)];
    for (std::uint64_t k : keys) set.insert(InternedKey(k));
  }
  return out;
}

}  // namespace tovlex
