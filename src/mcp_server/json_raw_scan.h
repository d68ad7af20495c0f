// The lenient re-read of a request line: numbers that no JSON reader can take (their magnitude
// lies beyond the largest finite double, such as 1e999) are overwritten in a copy of the line so
// that the rest of the message decodes. Only numbers under a given key path are touched, and the
// copy keeps the length and the byte positions of the line, so a reader of the raw text can
// still find every parameter where the client wrote it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex::mcp_server {

// A copy of `text` in which every number with a fraction or an exponent that lies at or below
// `key_path` and reads as an infinite double is overwritten: its first byte becomes "0" and
// every following byte of the number a space. A key path entry is a member name (compared after
// its escapes are decoded) or "[]" for any array element; the path starts at the root of the
// document, and an empty one matches every number. Integers are left alone, however long.
//
// Nothing when the text is not one JSON document with only whitespace after it, nests more than
// 127 arrays and objects, or holds a member name that does not decode.
std::optional<std::string> rescan_line(std::string_view text,
                                       const std::vector<std::string>& key_path);

}  // namespace tovlex::mcp_server
