/*
 * Measures values in collection items by recursing through lists and maps. built_items counts full
 * contents, shared or not, and held_beyond_item drops the value's own item from that;
 * held_by_this_copy skips whatever another copy shares.
 */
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
      // The 1 is for the entry, on top of the one its value counts for itself: a map of one
      // short-named integer costs 1 + 1 + 1 = 3.
      items += 1 + entry.name.size() / kCollectionItemBytes + built_items(entry.value);
    }
  }
  return items;
}

std::uint64_t held_beyond_item(const Value& v) { return built_items(v) - 1; }

std::uint64_t held_by_this_copy(const Value& v) {
  switch (v.tag()) {
    case ValueTag::String: {
      const CompactString& text = v.as_compact_string();
      if (text.capacity() < kSharedTextBytes || text.shares_buffer()) return 0;
      return text.size() / kCollectionItemBytes;
    }
    case ValueTag::List: {
      const ValueList& list = v.as_list();
      if (list.shares_buffer()) return 0;
      // A list below the threshold adds nothing itself, but its items are still walked, as one may
      // hold a long text of its own.
      std::uint64_t items = list.capacity() >= kSharedListItems ? list.size() : 0;
      for (const Value& item : list) items += held_by_this_copy(item);
      return items;
    }
    case ValueTag::Map: {
      const Arc<PropMap>& map = v.as_map();
      // The strong count alone: a read, where the uniqueness test would lock the map's counts.
      if (map.strong_count() != 1) return 0;
      std::uint64_t items = map->size() >= kSharedListItems ? map->size() : 0;
      for (const PropEntry& entry : map->entries()) items += held_by_this_copy(entry.value);
      return items;
    }
    default: return 0;
  }
}

}  // namespace tovlex::cypher
