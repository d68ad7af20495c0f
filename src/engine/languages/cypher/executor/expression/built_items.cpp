#include "engine/languages/cypher/executor/expression/built_items.h"

#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value_arith.h"

namespace tovlex::cypher {

std::uint64_t built_items(const Value& v) {
  std::uint64_t items = 1;
  if (v.is_string()) {
    items += v.as_str().size() / kCollectionItemBytes;
  } else if (v.is_list()) {
    for (const Value& item : v.as_list()) items += built_items(item);
  } else if (v.is_map()) {
    for (const PropEntry& entry : v.as_map()->entries()) {
      items += 1 + entry.name.size() / kCollectionItemBytes + built_items(entry.value);
    }
  }
  return items;
}

std::uint64_t held_beyond_item(const Value& v) { return built_items(v) - 1; }

}  // namespace tovlex::cypher
