/*
 * Resolves an interned key to its name through the interner, and turns a miss into an internal
 * error that carries the key's value and the interner's size.
 */
#include "engine/graph/storage/property_lists.h"

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex::props {

const std::string& key_name(const StringInterner& interner, InternedKey key) {
  const std::string* name = interner.find(key);
  if (name == nullptr) throw_missing_interned_key(key, interner);
  return *name;
}

void throw_missing_interned_key(InternedKey key, const StringInterner& interner) {
  throw_internal(__FILE__, __LINE__,
                 fmt::format("InternedKey {} not found in StringInterner ({} entries)", key.value,
                             interner.size()));
}

}  // namespace tovlex::props
