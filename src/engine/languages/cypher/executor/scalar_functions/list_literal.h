// Reading list-like arguments: a List value, or a text that holds a list literal such as
// "[1, 'a', true]" (lists often arrive as text from CSV columns and JSON strings).
#pragma once

#include <string_view>

#include "engine/datatypes/value.h"

namespace tovlex::cypher {

// The items of a list literal text "[...]" (the caller checked the brackets): quoted texts in
// single or double quotes (a backslash keeps the next character), integers, floats, true,
// false and null; a nested "[...]" is read as a list; any other item is its trimmed text.
// Items are separated by commas outside quotes and brackets; empty items are skipped.
ValueList parse_list_literal(std::string_view text);

// A List's items; a String whose trimmed text begins with "[" and ends with "]" read as a list
// literal; any other value gives the empty list.
ValueList value_as_list(const Value& v);

}  // namespace tovlex::cypher
