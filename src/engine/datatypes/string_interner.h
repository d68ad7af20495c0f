// StringInterner: the names behind a graph's InternedKeys.
//
// One per graph object, held as a shared map: copies and snapshots of a graph share it until
// one of them interns a new name, which first copies the map (copy on write). Entries are never
// removed. Because a key is a hash, two names could share one; the interner refuses the second,
// so within one graph a key always denotes exactly one name.
//
// While a graph body is serialized, the writing thread binds the graph's interner with
// SerializeInternerGuard, and every key is written as its name through it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/util/arc.h"

namespace tovlex {

class EngineError;

// A refused name: `key` is already held by `existing`, and `conflicting` wanted it too.
struct InternerCollision {
  InternedKey key;
  std::string existing;
  std::string conflicting;

  // "InternedKey hash collision at {key}: '{existing}' conflicts with '{conflicting}'"
  std::string message() const;
  // The same text as the engine error that front ends report (InternerCollisionError in Python).
  EngineError to_error() const;

  bool operator==(const InternerCollision&) const = default;
};

class StringInterner {
 public:
  using Map = absl::flat_hash_map<InternedKey, std::string, InternedKeyHash>;
  using KeyFn = InternedKey (*)(std::string_view);

  StringInterner();
  // Copies share the map.
  StringInterner(const StringInterner&) = default;
  StringInterner(StringInterner&&) noexcept = default;
  StringInterner& operator=(const StringInterner&) = default;
  StringInterner& operator=(StringInterner&&) noexcept = default;

  // Records `name` under `key` (computed by the caller with InternedKey::from_name). The same
  // name again changes nothing; a different name under a held key is refused and changes
  // nothing.
  std::optional<InternerCollision> try_intern(InternedKey key, std::string_view name);
  // The key of `name`, interned; a collision throws its engine error.
  InternedKey intern(std::string_view name);

  // Checks a batch of names without inserting any: the keys in input order, or the first name
  // whose key is held by a different name, in the interner or earlier in the batch. Repeated
  // equal names are fine.
  std::variant<std::vector<InternedKey>, InternerCollision> keys_for_names(
      std::span<const std::string> names) const {
    return keys_for_names_using(names, &InternedKey::from_name);
  }
  std::variant<std::vector<InternedKey>, InternerCollision> keys_for_names(
      std::span<const std::string_view> names) const {
    return keys_for_names_using(names, &InternedKey::from_name);
  }
  std::variant<std::vector<InternedKey>, InternerCollision> keys_for_name_list(
      std::vector<std::string> names) const {
    return keys_for_names(std::span<const std::string>(names));
  }
  // As keys_for_names with another key function (tests force collisions with it).
  std::variant<std::vector<InternedKey>, InternerCollision> keys_for_names_using(
      std::span<const std::string> names, KeyFn key_fn) const;
  std::variant<std::vector<InternedKey>, InternerCollision> keys_for_names_using(
      std::span<const std::string_view> names, KeyFn key_fn) const;

  // The collision's text, or nothing when all names can be interned.
  std::optional<std::string> check_names(std::vector<std::string> names) const;

  // The name held under `key`. An unknown key is a broken invariant (every key of a graph was
  // interned when first written) and throws InternalError.
  const std::string& resolve(InternedKey key) const;
  // The name held under `key`, or nullptr.
  const std::string* find(InternedKey key) const noexcept;
  bool contains(InternedKey key) const noexcept { return find(key) != nullptr; }

  std::size_t size() const noexcept { return map_->size(); }
  bool empty() const noexcept { return map_->empty(); }
  // The entries, in no particular order; sort before anything reaches a user or a file.
  const Map& map() const noexcept { return *map_; }
  // True when both hold the very same map (a copy that has not interned anything since).
  bool shares_map_with(const StringInterner& o) const noexcept {
    return Arc<Map>::ptr_eq(map_, o.map_);
  }

 private:
  template <class Name>
  std::variant<std::vector<InternedKey>, InternerCollision> check_batch(std::span<const Name> names,
                                                                        KeyFn key_fn) const;

  Arc<Map> map_;
};

// Binds `interner` as this thread's serialization interner for the guard's lifetime (restoring
// whatever was bound before). A serialization must run on the thread that bound it.
class SerializeInternerGuard {
 public:
  explicit SerializeInternerGuard(const StringInterner& interner) noexcept;
  ~SerializeInternerGuard();
  SerializeInternerGuard(const SerializeInternerGuard&) = delete;
  SerializeInternerGuard& operator=(const SerializeInternerGuard&) = delete;

 private:
  const StringInterner* previous_;
};

// The interner bound to this thread for serialization, or nullptr.
const StringInterner* serialize_interner() noexcept;

// Walks a map keyed by InternedKey, yielding (name, entry) pairs with each key resolved through
// the interner as it goes. Order is the map's own.
template <class KeyedMap>
class ResolvedKeys {
 public:
  using mapped_type = typename KeyedMap::mapped_type;
  using value_type = std::pair<const std::string&, const mapped_type&>;

  class iterator {
   public:
    iterator(typename KeyedMap::const_iterator it, const StringInterner* in) : it_(it), in_(in) {}
    value_type operator*() const { return value_type(in_->resolve(it_->first), it_->second); }
    iterator& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const iterator& o) const { return it_ == o.it_; }

   private:
    typename KeyedMap::const_iterator it_;
    const StringInterner* in_;
  };

  ResolvedKeys(const KeyedMap& map, const StringInterner& interner)
      : map_(&map), interner_(&interner) {}
  iterator begin() const { return iterator(map_->begin(), interner_); }
  iterator end() const { return iterator(map_->end(), interner_); }

 private:
  const KeyedMap* map_;
  const StringInterner* interner_;
};

template <class KeyedMap>
ResolvedKeys<KeyedMap> resolve_keys_iter(const KeyedMap& map, const StringInterner& interner) {
  return ResolvedKeys<KeyedMap>(map, interner);
}

}  // namespace tovlex
