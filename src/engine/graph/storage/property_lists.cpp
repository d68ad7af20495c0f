#include "engine/graph/storage/property_lists.h"

#include <fmt/format.h>

#include "engine/util/error.h"

namespace tovlex::props {

void insert_or_replace(NamedValueList& list, std::string name, Value value) {
  for (auto& entry : list) {
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  }
  list.emplace_back(std::move(name), std::move(value));
}

void throw_missing_interned_key(InternedKey key, const StringInterner& interner) {
  throw_internal(__FILE__, __LINE__,
                 fmt::format("InternedKey {} not found in StringInterner ({} entries)", key.value,
                             interner.size()));
}

}  // namespace tovlex::props
