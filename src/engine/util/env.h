// Readers for the engine's TOVLEX_* environment variables.
//
// Every setting is read where it is used; nothing here caches a value. A malformed value is
// never an error: the callers fall back to their default, silently unless they say otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovlex {

// The value of a variable when it is set (an empty value included).
std::optional<std::string> env_string(const char* name);

// The value when it is set and not empty.
std::optional<std::string> env_nonempty(const char* name);

// True when the variable is set, whatever its value (the engine's switches work that way).
bool env_flag(const char* name);

// Parses a setting as an unsigned decimal count: Unicode white space around it is ignored, then
// an optional single '+' and one or more ASCII digits. Invalid UTF-8, a sign alone, a minus,
// any other character and values beyond 64 bits give nothing.
std::optional<std::uint64_t> parse_env_unsigned(std::string_view text);

// parse_env_unsigned applied to a variable; nothing when it is unset or malformed.
std::optional<std::uint64_t> env_unsigned(const char* name);

// Removes leading and trailing Unicode white space. Nothing when the text is not valid UTF-8.
std::optional<std::string_view> trim_unicode_space(std::string_view text);

}  // namespace tovlex
