/*
 * Walks UTF-8 text one character at a time through next_char, and uses ICU to classify and
 * lower-case single characters outside ASCII. Counting and offset lookup share that walk, so they
 * agree on malformed bytes and take time linear in the text.
 */
#include "engine/languages/cypher/executor/scalar_functions/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <memory>

#include "engine/languages/cypher/parser/tokenizer.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {

char32_t next_char(std::string_view s, std::size_t& pos) noexcept {
  char32_t c = 0;
  const std::size_t len = utf8_decode(s.substr(pos), c);
  if (len == 0) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return c;
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) next_char(s, pos);
  return n;
}

std::size_t byte_offset_of_char(std::string_view s, std::size_t n) noexcept {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_char(s, pos);
  return pos;
}

bool is_alphanumeric_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void append_lower_char(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // ICU maps UTF-16 strings, so the character becomes one or two units. The macro does no range
  // check: c must be a valid code point.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &err);
  // A failed or oversized mapping appends the character unchanged, not a truncated result.
  if (U_FAILURE(err) || n > 8) {
    append_utf8(out, c);
    return;
  }
  // One character can become several: U+0130 gives i followed by U+0307.
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dst, i, n, cp);
    append_utf8(out, static_cast<char32_t>(cp));
  }
}

}  // namespace tovlex::cypher
