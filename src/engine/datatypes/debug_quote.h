// Texts in debug form, as tokens, records and values print them.
#pragma once

#include <string>
#include <string_view>

namespace tovlex {

// A text in debug form: between double quotes; backslash, double quote, tab, carriage return,
// line feed and NUL escaped as \\ \" \t \r \n \0; control, format, surrogate, private-use,
// unassigned and separator characters (the space excepted) and grapheme-extending combining
// marks as \u{hex}; bytes that are not UTF-8 as \xNN; every other character as itself.
std::string debug_quote(std::string_view s);
void append_debug_quote(std::string& out, std::string_view s);

}  // namespace tovlex
