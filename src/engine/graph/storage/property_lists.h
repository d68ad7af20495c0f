// Helpers over the two shapes in which named values travel: a stored property list
// ((InternedKey, Value) pairs, as nodes and relationships keep them) and a list of (name, Value)
// pairs in insertion order, as result rows and records keep them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/overflow_store.h"

namespace tovlex::props {

using NamedValueList = std::vector<std::pair<std::string, Value>>;

// The list as a map from name to a copy of the value; a later pair replaces an earlier one of
// the same name. A key the interner does not hold is a broken invariant: a graph's property
// lists are always interned in that graph's interner.
template <class List>
absl::flat_hash_map<std::string, Value> collect_to_map(const List& list,
                                                       const StringInterner& interner);

// Sets `name` in the list: the first entry of that name keeps its place and takes the value;
// without one, the pair is appended.
void insert_or_replace(NamedValueList& list, std::string name, Value value);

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
