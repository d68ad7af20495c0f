// How a node's title reads where a text is required. Titles are values of any kind, and each
// result that prints one has its own fixed rule for the titles that are not strings; every such
// result calls the helper named after its rule, so the rule of a method is visible at the call.
//
// The grouping labels ("Root" for the group without a parent, "Unknown" for a parent without a
// string title) are group_title in selection_retrieval.h; the numbered fallback "node_{}" of
// computed values is computed_value_keys in group_keys.h.
#pragma once

#include <string>

#include "engine/datatypes/value.h"

namespace tovlex {

// A string as it is; anything else in its debug form (Int64(42), Null).
std::string title_or_debug_text(const Value& title);

// A string as it is; anything else in its display form (42; Null gives the empty string).
std::string title_or_display_text(const Value& title);

// A string as it is; anything else the empty string.
std::string title_or_empty(const Value& title);

}  // namespace tovlex
