// Lists from values and from text.
//
// Functions, predicates and procedures often receive a list written as text ("[1, 'a', true]")
// where a real List was meant: CSV columns, Python strings and string properties carry lists
// that way. value_as_list is the one coercion they all use; the splitter and element reader
// behind it also serve the map-literal text reader of expression evaluation. The query-vector
// reader of vector_score() and vector retrieval is stricter: it either reads every number or
// fails.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex::cypher::executor {

// A List gives a copy of its items. A String whose trimmed text begins with "[" and ends with
// "]" gives its top-level pieces read by parse_list_element ("[]" gives nothing). Every other
// value, Null and Map included, gives the empty list. Never fails.
ValueList value_as_list(const Value& v);

// Cuts `text` at every comma that lies outside quotes ('...' or "...", where a quote preceded by
// a backslash does not close) and outside (), [] and {} nesting. The pieces are views into
// `text`, untrimmed; there is always at least one (the last piece, possibly empty).
std::vector<std::string_view> split_top_level(std::string_view text);

// One element of a list or map written as text, trimmed: empty gives Null; an integer that fits
// 64 bits gives Int64; a decimal float (1e3, .5, 5., inf, infinity, nan in any case, optionally
// signed) gives Float64; true, false and null (lower case only) give Boolean and Null; a text
// between matching quotes gives the String inside with backslash escapes removed; anything else
// is the trimmed text as a String. Never fails.
//
// Text never produces a node reference, whatever it looks like: user data must not be able to
// name an arbitrary node of the graph.
Value parse_list_element(std::string_view text);

// A query vector written as "[1.0, 2.0, ...]": every comma-separated piece read as a 32-bit
// float. Throws EngineError (CypherExecution) with "vector_score(): query vector must be a list
// like [1.0, 2.0, ...]" when the text is not bracketed, or "vector_score(): cannot parse '{}' as
// a number" for the first piece that is not a number.
std::vector<float> parse_vector_literal(std::string_view text);

// The float readers behind the two routines above: the whole trimmed-by-caller text must be a
// decimal float or one of the words inf, infinity and nan (any case, optional sign). A value
// too large for the type reads as an infinity, one too small as zero.
std::optional<double> read_float64_text(std::string_view text) noexcept;
std::optional<float> read_float32_text(std::string_view text) noexcept;

}  // namespace tovlex::cypher::executor
