// Character-level text helpers of the string functions. Positions and counts are Unicode scalar
// values, never bytes; case mapping is the full Unicode mapping (one character may become
// several: "ß" upper-cases to "SS").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/datatypes/unicode_case.h"

namespace tovlex::cypher {

// Decodes the character at byte `pos` and moves `pos` past it. A byte that does not start a
// well-formed sequence reads as U+FFFD and advances by one, so every text can be walked.
char32_t next_char(std::string_view s, std::size_t& pos) noexcept;

std::size_t char_count(std::string_view s) noexcept;
// Byte offset of the character at position `n` (0-based); s.size() when the text is shorter.
std::size_t byte_offset_of_char(std::string_view s, std::size_t n) noexcept;

// Alphabetic (the Unicode property) or numeric (general categories Nd, Nl, No).
bool is_alphanumeric_char(char32_t c);

// Full, context-sensitive Unicode case mapping in the root locale (final sigma included).
using ::tovlex::to_lower_full;
using ::tovlex::to_upper_full;
// The full lower-case mapping of one character on its own.
void append_lower_char(std::string& out, char32_t c);

}  // namespace tovlex::cypher
