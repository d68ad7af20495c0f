// Small property services over values and the interner: one property of a node, relationship
// or map value; the (name, kind) pairs of a property map; a property map and a list of names
// interned.
//
// Interning never stores a value under a key the interner refused: two names whose keys
// collide would otherwise read each other's values. A refusal is an error naming both names.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"

namespace tovlex {

// The property `name` of a node or relationship value, or the entry `name` of a map value (a
// copy); Null when it is absent or the value is of any other kind.
Value value_property(const Value& value, std::string_view name);

// (name, kind name) of every entry of `map` in its order, leaving out Null values and the names
// in `excluded`. Kind names are those of Value::type_name ("Int64", "String", ...).
std::vector<std::pair<std::string, std::string>> property_kind_names(
    const PropMap& map, const absl::flat_hash_set<std::string>& excluded);

// The entries of `map` under their interned keys, in the map's order, each name registered with
// `interner`. A name whose key the interner holds for another name throws that collision's
// engine error; names before it stay registered.
std::vector<std::pair<InternedKey, Value>> intern_property_map(PropMap map, StringInterner& interner);

// Registers every name in order. The first refusal stops the walk and throws an invalid-data
// I/O error carrying the collision's message; the names before it stay registered.
void intern_names(std::span<const std::string> names, StringInterner& interner);

}  // namespace tovlex
