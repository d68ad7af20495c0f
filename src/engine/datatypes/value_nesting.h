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

}  // namespace tovlex
