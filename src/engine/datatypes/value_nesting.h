// How deeply a value nests, and the deepest nesting a stored value may have.
//
// The compact binary encoding behind every save and log frame refuses values nested deeper than
// kMaxValueNesting levels, and its reader refuses them too: a crafted file of nested lists must
// not exhaust the stack. A property holding such a value would make every later save of its
// graph fail, so the write paths measure values against the same constant before they store
// them, and a graph that holds a value can always be saved.
#pragma once

#include <string>
#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex {

inline constexpr unsigned kMaxValueNesting = 128;

// The nesting depth of `v` as the encoding counts it: a scalar is 1 level; a list, map, node,
// relationship or path is one more than the deepest value it holds (an empty one is 1). The
// walk stops one level past `limit`: a deeper value reports limit + 1 without being walked to
// its bottom, so measuring never recurses more than limit + 1 levels.
unsigned value_nesting_depth(const Value& v, unsigned limit = kMaxValueNesting);

// True when `v` nests no deeper than the encoding accepts.
inline bool value_nesting_fits(const Value& v) {
  return value_nesting_depth(v) <= kMaxValueNesting;
}

// The refusal of a property value nested deeper than kMaxValueNesting levels, naming the
// property. Each write path raises it under its own error kind.
std::string too_deep_value_message(std::string_view property);

// The refusal of a value that a statement would build nested deeper than kMaxValueNesting
// levels (a list or map wrapped around a value already that deep). Deeper values could be
// neither stored nor saved, and every walk over them would grow with their depth.
std::string too_deep_built_value_message();

// Throws EngineError (CypherExecution) with too_deep_built_value_message() when `element`,
// placed inside a new list or map, would make it nest deeper than kMaxValueNesting levels.
// Only lists and maps are measured (nodes, relationships and paths come from the graph, as deep
// as what it stores); a container is walked at most kMaxValueNesting levels down.
void check_nestable(const Value& element);

// The same for an entry of a new map, held to the limit of a stored property value instead:
// a map a statement builds may become the properties of a node or relationship
// (SET n = {...}, SET n += {...}), whose values may be kMaxValueNesting levels deep. Such a map
// is one level deeper than a property may be, and check_nestable refuses it as an element.
void check_map_entry(const Value& entry);

}  // namespace tovlex
