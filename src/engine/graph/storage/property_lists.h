// Helpers over stored property lists: (InternedKey, Value) pairs, as nodes and relationships
// keep them. (A row's list of (name, Value) pairs is set through cypher::set_named_value.)
#pragma once

#include <string>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/overflow_store.h"

namespace tovlex::props {

// The list as a map from name to a copy of the value; a later pair replaces an earlier one of
// the same name. A key the interner does not hold is a broken invariant: a graph's property
// lists are always interned in that graph's interner.
template <class List>
absl::flat_hash_map<std::string, Value> collect_to_map(const List& list,
                                                       const StringInterner& interner);

// The name of a key the graph's interner must hold (a missing one is a broken invariant).
const std::string& key_name(const StringInterner& interner, InternedKey key);

[[noreturn]] void throw_missing_interned_key(InternedKey key, const StringInterner& interner);

template <class List>
absl::flat_hash_map<std::string, Value> collect_to_map(const List& list,
                                                       const StringInterner& interner) {
  absl::flat_hash_map<std::string, Value> out;
  out.reserve(list.size());
  for (const auto& [key, value] : list) {
    const std::string* name = interner.find(key);
    if (name == nullptr) throw_missing_interned_key(key, interner);
    out.insert_or_assign(*name, value);
  }
  return out;
}

}  // namespace tovlex::props
