// UTF-8 and the small text tests built on it: one home for decoding, validating and encoding
// code points, Unicode white space and ASCII case folding, so that every reader of text agrees
// on what a character is.
//
// "Well-formed" is the strict form: no overlong encodings, no surrogates (U+D800..U+DFFF), no
// value past U+10FFFF, no truncated sequence.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

// Decodes the well-formed sequence at the front of `s`: its length in bytes (1 to 4) with the
// code point in `out`, or 0 (and `out` untouched) when the text is empty or its first bytes are
// not one.
std::size_t utf8_decode(std::string_view s, char32_t& out) noexcept;

// The same, except that an encoded surrogate (three bytes ED A0..BF xx) is accepted and
// decoded: for display code that shows such a value escaped rather than as raw bytes.
std::size_t utf8_decode_allowing_surrogates(std::string_view s, char32_t& out) noexcept;

// The length of the well-formed sequence at the front of `s`, or 0.
inline std::size_t utf8_sequence_length(std::string_view s) noexcept {
  char32_t ignored = 0;
  return utf8_decode(s, ignored);
}

// The first ill-formed sequence of a text: where the valid prefix ends and how many bytes the
// bad sequence spans (0 when the text ends inside a sequence that was correct so far).
struct Utf8Error {
  std::size_t valid_up_to;
  std::size_t error_len;
};
// What a sequence's first byte allows: its length (0: the byte starts no sequence) and the range
// of its second byte, which excludes overlong forms, surrogates and values past U+10FFFF (every
// later byte is 0x80..0xBF).
struct Utf8Lead {
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
};
constexpr Utf8Lead utf8_lead(unsigned char b) noexcept {
  if (b < 0x80) return {1, 0x80, 0xBF};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b >= 0xE0 && b <= 0xEF)
    return {3, static_cast<unsigned char>(b == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(b == 0xED ? 0x9F : 0xBF)};
  if (b >= 0xF0 && b <= 0xF4)
    return {4, static_cast<unsigned char>(b == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(b == 0xF4 ? 0x8F : 0xBF)};
  return {};
}

std::optional<Utf8Error> utf8_first_error(std::string_view s) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept { return !utf8_first_error(s); }

// Appends the UTF-8 form of `c`, which must be at most U+10FFFF. Surrogates are written as
// their three-byte form; the callers that must not produce them check first.
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// Leading, trailing or both kinds of Unicode white space removed. The scan stops at bytes that
// are not well-formed UTF-8: they are content, never space.
std::string_view trim_unicode_white_space_left(std::string_view s) noexcept;
std::string_view trim_unicode_white_space_right(std::string_view s) noexcept;
inline std::string_view trim_unicode_white_space(std::string_view s) noexcept {
  return trim_unicode_white_space_right(trim_unicode_white_space_left(s));
}

// The pieces of a comma-separated list, each trimmed of Unicode white space, empty ones dropped.
std::vector<std::string> split_comma_list_trimmed(std::string_view s);

// Leading and trailing ASCII white space (space, tab, line feed, vertical tab, form feed,
// carriage return) removed; every other byte is content.
std::string_view trim_ascii_white_space(std::string_view s) noexcept;

// ASCII-only case folding: 'A'..'Z' become 'a'..'z', every other byte (UTF-8 included) stays.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD: how bytes of unknown encoding
// (file names, a child process's output) are shown.
std::string utf8_lossy(std::string_view s);

}  // namespace tovlex
