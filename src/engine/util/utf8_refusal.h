// The words for text that must be UTF-8 and is not, shared by every road that takes text into
// a graph (loaders, the shell's import, vault notes), so that each names a bad cell alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovlex {

// The first ill-formed sequence of `text` in words ("the byte E9 at byte 4", "the bytes E2 82
// at byte 7" for a sequence the text cuts short; bytes counted from 1), or nothing when the
// text is well-formed.
std::optional<std::string> describe_invalid_utf8(std::string_view text);

}  // namespace tovlex
