// What a value built while a statement runs costs the statement's collection budget.
#pragma once

#include <cstdint>

#include "engine/datatypes/value.h"

namespace tovlex::cypher {

// The collection items a value stands for: one for the value, one more for every
// kCollectionItemBytes of its text, and as much again for every item of a list and every entry
// of a map it holds (an entry's name counted as a text).
std::uint64_t built_items(const Value& v);

// What the items of a list or map written in the statement hold beyond themselves: their number
// is fixed by the statement text, what they hold (the texts, lists and maps bound to variables,
// read from properties or parameters) is not. 0 for an item of the kinds the caller says were
// charged already.
std::uint64_t held_beyond_item(const Value& v);

// What the long texts, long lists and maps of many entries in `v` that no other copy holds cost
// beyond the value itself: a text's bytes in kCollectionItemBytes, a list's or map's items. What
// is shared (a text or list bound once and copied into rows, read from a property, carried from
// the step before) counts nothing here: it was counted where it was built, or is held by the
// graph. Rows a step keeps are charged this as they are made, so that rows each holding a text
// of their own end at the collection ceiling rather than out of memory.
std::uint64_t held_by_this_copy(const Value& v);

}  // namespace tovlex::cypher
