/*
 * Reads single properties out of values, lists the kinds in a property map and registers names
 * with an interner. Both interning functions derive the key from the name itself and stop at the
 * first name refused, but they raise different errors for it.
 */
#include "engine/graph/storage/property_name_helpers.h"

#include <optional>

#include "engine/util/error.h"

namespace tovlex {

Value value_property(const Value& value, std::string_view name) {
  const PropMap* map = nullptr;
  if (value.is_node()) {
    map = value.as_node().properties.get();
  } else if (value.is_relationship()) {
    map = value.as_rel().properties.get();
  } else if (value.is_map()) {
    map = value.as_map().get();
  }
  // The pointer is null for a value of another kind and also for a node, relationship or map that
  // holds no property map, so this one test covers both before the lookup.
  if (map == nullptr) return Value::null();
  const Value* found = map->get(name);
  return found != nullptr ? *found : Value::null();
}

std::vector<std::pair<std::string, std::string>> property_kind_names(
    const PropMap& map, const absl::flat_hash_set<std::string>& excluded) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const PropEntry& entry : map) {
    if (entry.value.is_null() || excluded.contains(entry.name)) continue;
    out.emplace_back(entry.name, std::string(entry.value.type_name()));
  }
  return out;
}

std::vector<std::pair<InternedKey, Value>> intern_property_map(PropMap map, StringInterner& interner) {
  std::vector<std::pair<InternedKey, Value>> out;
  out.reserve(map.size());
  for (const PropEntry& entry : map) {
    const InternedKey key = InternedKey::from_name(entry.name);
    // Registration comes before the append, so a refused name never reaches the list.
    if (std::optional<InternerCollision> refused = interner.try_intern(key, entry.name))
      throw refused->to_error();
    out.emplace_back(key, entry.value);
  }
  return out;
}

void intern_names(std::span<const std::string> names, StringInterner& interner) {
  for (const std::string& name : names) {
    if (std::optional<InternerCollision> refused = interner.try_intern(InternedKey::from_name(name), name))
      throw EngineError::file_io(refused->message(), IoKind::InvalidData);
  }
}

}  // namespace tovlex
